#pragma once

// The USB device tracker: one `adb track-devices -l` client for the life of the process. Each
// change of a phone's state or transport gives the phone a new generation in `UsbDeviceStateMap`,
// is announced to the front end as "usb-device-session" and starts a short USB device session
// that resets the phone's streaming and local control session. The generation is how a touch
// notices that its phone left or came back meanwhile.

#include "core/async/mutex.hpp"
#include "core/poisonable_mutex.hpp"
#include "core/result.hpp"
#include "host/capture/host_context.hpp"
#include "local/detail/track_devices.hpp"
#include "shell/commands/app_handle.hpp"

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kavro::local {

inline constexpr std::string_view kUsbDeviceSessionEvent = "usb-device-session";

struct UsbDeviceState {
  std::string state;
  std::uint64_t generation = 0;
  friend bool operator==(const UsbDeviceState&, const UsbDeviceState&) = default;
};

// Serial to its last tracked state; entries are never removed (a phone that left stays
// "disconnected").
class UsbDeviceStateMap {
public:
  using Entries = std::map<std::string, UsbDeviceState>;
  using Guard = Poisonable<Entries>::Guard;

  [[nodiscard]] Result<Guard> lock() { return entries_.lock(); }
  // The entry, none when absent or when the lock is broken.
  [[nodiscard]] std::optional<UsbDeviceState> find(std::string_view serial);
  // Whether the phone is still online in generation `generation`.
  [[nodiscard]] bool still_online(std::string_view serial, std::uint64_t generation);
  // Stores the new state with the generation raised by one (1 for a new serial), even when the
  // lock is broken; gives that generation.
  std::uint64_t record_change(const std::string& serial, std::string state);

  // For the one writer, the tracker, and for tests.
  Poisonable<Entries>& entries() { return entries_; }

private:
  Poisonable<Entries> entries_;
};

UsbDeviceStateMap& usb_device_states();

// Serial to one asynchronous lock per phone; an entry is made on first use and never removed.
class PhoneLocks {
public:
  std::shared_ptr<async::Mutex> for_serial(const std::string& serial);

private:
  std::mutex lock_;
  std::map<std::string, std::shared_ptr<async::Mutex>> locks_;
};

// The locks that make one phone's USB device sessions take turns.
PhoneLocks& usb_session_locks();

struct TrackerSettings {
  // After a stream failure, before the client is started again.
  std::chrono::milliseconds restart_pause{500};
  // After a client that could not be started, or a server that no longer answered.
  std::chrono::milliseconds retry_pause{1000};
  UsbDeviceStateMap* states = &usb_device_states();
};

// Starts the tracker task, detached; the first failing tool lookup is the error. A phone's reset
// releases its streaming on `host_context`.
[[nodiscard]] Status start_usb_device_tracker(shell::AppHandle& app,
                                              const host::HostContext& host_context);

// The tracker task. It never ends: when no ADB server answers any more the private one is made
// ready again and the client rebuilt (a tracker that stopped would leave every phone's tracked
// state frozen).
boost::asio::awaitable<void> track_usb_devices(shell::AppHandle& app,
                                               host::HostContext host_context,
                                               std::filesystem::path adb_path,
                                               std::filesystem::path server_path,
                                               TrackerSettings settings = {});

// One phone's reset after a change: skipped when a later change was seen meanwhile.
boost::asio::awaitable<void>
run_usb_device_session(shell::AppHandle& app, host::HostContext host_context, std::string serial,
                       std::filesystem::path adb_path, std::filesystem::path server_path,
                       UsbDeviceSessionEvent event, std::shared_ptr<async::Mutex> phone_lock,
                       UsbDeviceStateMap* states);

} // namespace kavro::local

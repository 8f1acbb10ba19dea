#pragma once

// The USB device tracker: one `adb track-devices -l` client for the life of the process. Each
// change of a phone's state or transport gives the phone a new generation in the context's USB
// states, is announced to the front end as "usb-device-session" and starts a short USB device
// session that resets the phone's streaming and local control session. The generation is how a
// touch notices that its phone left or came back meanwhile.

#include "core/async/mutex.hpp"
#include "core/result.hpp"
#include "local/detail/track_devices.hpp"
#include "local/local_context.hpp"
#include "shell/commands/app_handle.hpp"

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace kavro::local {

inline constexpr std::string_view kUsbDeviceSessionEvent = "usb-device-session";

struct TrackerSettings {
  // After a stream failure, before the client is started again.
  std::chrono::milliseconds restart_pause{500};
  // After a client that could not be started, or a server that no longer answered.
  std::chrono::milliseconds retry_pause{1000};
};

// Starts the tracker task, detached; the first failing tool lookup is the error. The states are
// the context's; a phone's reset releases its streaming on the context's host context.
[[nodiscard]] Status start_usb_device_tracker(shell::AppHandle& app, const LocalContext& local);

// The tracker task. It never ends: when no ADB server answers any more the private one is made
// ready again and the client rebuilt (a tracker that stopped would leave every phone's tracked
// state frozen).
boost::asio::awaitable<void> track_usb_devices(shell::AppHandle& app, LocalContext local,
                                               std::filesystem::path adb_path,
                                               std::filesystem::path server_path,
                                               TrackerSettings settings = {});

// One phone's reset after a change: skipped when a later change was seen meanwhile.
boost::asio::awaitable<void>
run_usb_device_session(shell::AppHandle& app, LocalContext local, std::string serial,
                       std::filesystem::path adb_path, std::filesystem::path server_path,
                       UsbDeviceSessionEvent event, std::shared_ptr<async::Mutex> phone_lock);

} // namespace kavro::local

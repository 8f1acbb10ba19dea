#pragma once

// What the USB device tracker knows of each phone: its last state and a generation that rises
// with each change, by which a touch notices that its phone left or came back meanwhile; and the
// per-phone locks that make one phone's sessions take turns. A local context holds one of each.

#include "core/async/mutex.hpp"
#include "core/poisonable_mutex.hpp"
#include "core/result.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kavro::local {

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

private:
  Poisonable<Entries> entries_;
};

// Serial to one asynchronous lock per phone; an entry is made on first use and never removed.
class PhoneLocks {
public:
  std::shared_ptr<async::Mutex> for_serial(const std::string& serial);

private:
  std::mutex lock_;
  std::map<std::string, std::shared_ptr<async::Mutex>> locks_;
};

} // namespace kavro::local

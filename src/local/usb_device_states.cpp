/*
 * Keeps a generation number beside each phone's last state, so that code holding an older number
 * can tell that the phone has changed since. Lookups hand out copies and never hold the lock after
 * they return.
 */
#include "local/usb_device_states.hpp"

#include "device/phone_probes.hpp"

#include <limits>

namespace kavro::local {

std::optional<UsbDeviceState> UsbDeviceStateMap::find(std::string_view serial) {
  auto entries = entries_.lock();
  if (!entries)
    return std::nullopt;
  const auto entry = (*entries)->find(std::string(serial));
  if (entry == (*entries)->end())
    return std::nullopt;
  return entry->second;
}

bool UsbDeviceStateMap::still_online(std::string_view serial, std::uint64_t generation) {
  const auto entry = find(serial);
  return entry && entry->state == device::kOnlineState && entry->generation == generation;
}

std::uint64_t UsbDeviceStateMap::record_change(const std::string& serial, std::string state) {
  // A broken lock is ignored here: the tracker is the only writer and must keep counting.
  auto write = [&](Entries& entries) {
    auto& entry = entries[serial];
    // A new serial starts from 0, so its first change gives 1. At the maximum the number stays put
    // instead of wrapping to 0.
    entry.generation = entry.generation == std::numeric_limits<std::uint64_t>::max()
                           ? entry.generation
                           : entry.generation + 1;
    entry.state = std::move(state);
    return entry.generation;
  };
  if (auto entries = entries_.lock())
    return write(**entries);
  // 0 is returned only when the second attempt fails too; a stored change gives at least 1.
  entries_.clear_poison();
  auto entries = entries_.lock();
  return entries ? write(**entries) : 0;
}

std::shared_ptr<async::Mutex> PhoneLocks::for_serial(const std::string& serial) {
  std::lock_guard lock(lock_);
  auto& entry = locks_[serial];
  if (!entry)
    entry = std::make_shared<async::Mutex>();
  return entry;
}

} // namespace kavro::local

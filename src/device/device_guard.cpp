/*
 * Turns device ids into serials through the map and checks phone paths by their bytes alone,
 * without asking the phone. The id look-ups share one helper and differ in the text for an id not
 * mapped. The eligible list joins a copy of the map with the registry by serial.
 */
#include "device/device_guard.hpp"

#include "core/text/utf8.hpp"

#include <algorithm>

namespace kavro::device {
namespace {

constexpr std::size_t kMaxDevicePathBytes = 1024;
constexpr std::size_t kMaxUsbSerialBytes = 256;
constexpr std::string_view kSharedStorage = "/sdcard";
// The length is given because the first byte is NUL: without it the view would be empty and the
// search would match nothing.
constexpr std::string_view kShellMeaningful{"\0\n\r\"$&';`|", 10};

Result<std::string> mapped_serial(const LocalDevices& devices, std::string_view device_id,
                                  std::string_view not_mapped) {
  auto serial = devices.map().serial_for(device_id);
  if (!serial)
    return fail(std::move(serial.error()));
  // The outer result failed when the map could not be read; an empty optional means the id is not
  // mapped, which gets the caller's text.
  if (!serial->has_value())
    return fail(not_mapped);
  return std::move(**serial);
}

} // namespace

Result<std::string> require_local_device(const LocalDevices& devices, std::string_view device_id) {
  return mapped_serial(devices, device_id, kNotLocalDevice);
}

Result<std::string> local_usb_serial(const LocalDevices& devices, std::string_view device_id) {
  auto serial = mapped_serial(devices, device_id, kNotConnectedUsbPhone);
  if (serial && (serial->empty() || serial->size() > kMaxUsbSerialBytes))
    return fail(kInvalidUsbSerial);
  return serial;
}

bool is_safe_device_path(std::string_view path) {
  if (path.size() < kSharedStorage.size() || path.size() > kMaxDevicePathBytes)
    return false;
  if (!path.starts_with(kSharedStorage))
    return false;
  if (path.find_first_of(kShellMeaningful) != std::string_view::npos)
    return false;
  std::string_view rest = path;
  // Whole components are compared, so /sdcard/a/../b is refused while /sdcard/a..b passes this
  // loop.
  while (true) {
    const auto slash = rest.find('/');
    if (rest.substr(0, slash) == "..")
      return false;
    if (slash == std::string_view::npos)
      return true;
    rest.remove_prefix(slash + 1);
  }
}

Result<std::vector<EligibleDevice>> ai_eligible_devices(const LocalDevices& devices) {
  // Taking a copy releases the map's lock before the registry's is taken, so the two are not held
  // together here.
  auto mapped = devices.map().snapshot();
  if (!mapped)
    return fail(std::move(mapped.error()));
  std::vector<EligibleDevice> eligible;
  {
    auto registry = devices.registry().lock();
    if (!registry)
      return fail(std::move(registry.error()));
    for (const auto& [serial, info] : **registry) {
      if (info.state != "device")
        continue;
      // The map is keyed by id, so the serial has to be searched for; if two ids share it, the
      // first in id order is listed.
      const auto entry = std::find_if(mapped->begin(), mapped->end(),
                                      [&](const auto& item) { return item.second == info.serial; });
      if (entry == mapped->end())
        continue;
      const bool named = info.model && !text::is_blank(*info.model);
      eligible.push_back({entry->first, named ? *info.model : info.serial});
    }
  }
  // Phones with equal names keep the order of the registry's keys.
  std::stable_sort(eligible.begin(), eligible.end(),
                   [](const EligibleDevice& a, const EligibleDevice& b) {
                     return a.displayName < b.displayName;
                   });
  return eligible;
}

Result<LocalAdbStatus> local_device_adb_status(const LocalDevices& devices,
                                               const std::string& device_id) {
  auto serial = require_local_device(devices, device_id);
  if (!serial)
    return fail(std::move(serial.error()));
  // Worked out before the serial is moved into the result; phone:5555 counts as wireless.
  const bool wireless = serial->find(':') != std::string::npos;
  return LocalAdbStatus{std::move(*serial), wireless};
}

} // namespace kavro::device

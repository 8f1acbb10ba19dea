/*
 * Looks a device id up in the local device map and keeps a broken map apart from an id without an
 * entry.
 */
#include "local/detail/device_serials.hpp"

namespace kavro::local {

Result<std::optional<std::string>> mapped_serial(const device::LocalDevices& devices,
                                                 std::string_view device_id,
                                                 std::string_view broken_map) {
  auto serial = devices.map().serial_for(device_id);
  // The outer result reports a broken map; an unknown id passes as a success holding none, which
  // serial_for_device turns into an error.
  if (!serial)
    return fail(broken_map);
  return std::move(*serial);
}

Result<std::string> serial_for_device(const device::LocalDevices& devices,
                                      std::string_view device_id, std::string_view broken_map,
                                      std::string_view unknown) {
  auto serial = mapped_serial(devices, device_id, broken_map);
  if (!serial)
    return fail(std::move(serial.error()));
  if (!*serial)
    return fail(unknown);
  return std::move(**serial);
}

} // namespace kavro::local

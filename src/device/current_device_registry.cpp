/*
 * Hands out the registry's lock, turning a failed acquisition into one fixed error text.
 */
#include "device/current_device_registry.hpp"

namespace kavro::device {

Result<CurrentDeviceRegistry::Guard> CurrentDeviceRegistry::lock() {
  auto guard = entries_.lock();
  if (!guard)
    return fail(kCurrentDeviceRegistryUnavailable);
  return std::move(*guard);
}

} // namespace kavro::device

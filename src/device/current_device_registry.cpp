#include "device/current_device_registry.hpp"

#include "shell/registries.hpp"

namespace kavro::device {

Result<CurrentDeviceRegistry::Guard> CurrentDeviceRegistry::lock() {
  auto guard = entries_.lock();
  if (!guard)
    return fail(kCurrentDeviceRegistryUnavailable);
  return std::move(*guard);
}

CurrentDeviceRegistry& current_device_registry() {
  return shell::process_wide<CurrentDeviceRegistry>();
}

} // namespace kavro::device

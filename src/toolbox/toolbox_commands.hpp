#pragma once

// The device toolbox's front-end commands: each reads its arguments, runs its Part of the
// toolbox and answers the JSON result or the error text.

#include "core/result.hpp"
#include "device/device_adb.hpp"
#include "device/local_devices.hpp"
#include "shell/commands/command_registry.hpp"

namespace kavro::toolbox {

// Registers the toolbox rows of the command table: the phones are those of `devices`, adb runs
// use `limits`.
[[nodiscard]] Status register_toolbox_commands(shell::CommandRegistry& registry,
                                               const device::LocalDevices& devices,
                                               device::DeviceAdbLimits limits = {});

} // namespace kavro::toolbox

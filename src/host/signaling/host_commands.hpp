#pragma once

// The host module's front-end commands.

#include "core/result.hpp"
#include "shell/commands/command_registry.hpp"

namespace kavro::host {

// Registers kavro_relay_config: the configured relays as an array of IceServer objects, or the
// error text of loading relay.ini.
[[nodiscard]] Status register_host_commands(shell::CommandRegistry& registry);

} // namespace kavro::host

#pragma once

// The host module's front-end commands.

#include "core/result.hpp"
#include "host/capture/host_context.hpp"
#include "shell/commands/command_registry.hpp"

namespace kavro::host {

// Registers kavro_relay_config: the relays of the context's relay.ini as an array of IceServer
// objects, or the error text of loading it.
[[nodiscard]] Status register_host_commands(shell::CommandRegistry& registry,
                                            const HostContext& context);

} // namespace kavro::host

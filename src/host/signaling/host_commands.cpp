/*
 * Registers a front-end command that loads the relay configuration, using its own copy of the
 * context.
 */
#include "host/signaling/host_commands.hpp"

#include "host/signaling/relay_config.hpp"

namespace kavro::host {

Status register_host_commands(shell::CommandRegistry& registry, const HostContext& context) {
  return registry.add("kavro_relay_config", [context] { return load_relay_config(context); });
}

} // namespace kavro::host

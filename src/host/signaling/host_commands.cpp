#include "host/signaling/host_commands.hpp"

#include "host/signaling/relay_config.hpp"

namespace kavro::host {

Status register_host_commands(shell::CommandRegistry& registry) {
  return registry.add("kavro_relay_config", [] { return load_relay_config(); });
}

} // namespace kavro::host

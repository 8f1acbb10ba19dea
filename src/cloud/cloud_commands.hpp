#pragma once

// The cloud module's front-end commands: registration, whether the registered host belongs to a
// server, and the saved login session.

#include "core/async/runtime.hpp"
#include "core/result.hpp"
#include "host/capture/host_context.hpp"
#include "shell/commands/command_registry.hpp"

namespace kavro::cloud {

// configure_usb_host starts the host service on `host_context`, its task on `runtime`.
[[nodiscard]] Status register_cloud_commands(shell::CommandRegistry& registry,
                                             const host::HostContext& host_context,
                                             async::Runtime& runtime);

// `local_host_server_matches`: false without a configuration, whatever the address.
Result<bool> local_host_server_matches(const std::string& server_url);

} // namespace kavro::cloud

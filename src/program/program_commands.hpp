#pragma once

// The command handlers of every module, registered in the order of the modules, and the parts
// they are handed: each module's context (the asset library, the publish center, the download
// service, the host context, the AI environment, the copy-check context), built here and nowhere
// else, once, at the first call, and never destroyed (program_exit.hpp says why and in what order
// things stop).
// The desktop program's application context and the headless command runner both start from
// this list, so the two can never answer different sets of commands.

#include "assets/asset_library.hpp"
#include "core/result.hpp"
#include "host/capture/host_context.hpp"
#include "shell/commands/command_registry.hpp"

namespace kavro::program {

// The host streaming context of the program, built at the first call: the host diagnostics log,
// the machine's clocks, the process's control sessions and the encoder adaptation on the packaged
// endpoint's cache file. Cloud and local streaming share it, so a phone's captures and its
// adaptation are one whoever watches it.
const host::HostContext& program_host_context();

// The program's one asset library over the process's runtime root, path rules, default runtime
// and media tools, built at the first call: the asset commands, the publish center, the
// downloader's and the AI studio's imports and the media server's look-ups all use it.
assets::AssetLibrary& program_asset_library();

// Registers the handlers of every module; the first failure ends it.
[[nodiscard]] Status register_program_commands(shell::CommandRegistry& registry);

} // namespace kavro::program

#pragma once

// The command handlers of every module, registered in the order of the modules, and the parts
// they are handed: each module's context (the phones of this PC, the asset library, the publish
// center, the download service, the host context, the local context, the AI environment, the
// copy-check context), built here and nowhere else, once, at the first call, and never destroyed
// (program_exit.hpp says why and in what order things stop).
// The desktop program's application context and the headless command runner both start from
// this list, so the two can never answer different sets of commands.

#include "adb/private_adb.hpp"
#include "assets/asset_library.hpp"
#include "core/result.hpp"
#include "device/local_devices.hpp"
#include "host/capture/host_context.hpp"
#include "local/local_context.hpp"
#include "shell/commands/command_registry.hpp"

namespace kavro::program {

// The program's one private ADB server: its endpoint (set at start-up), broker, transport
// registry, supervision lock and ownership notice. Every context built here that runs adb is
// handed this one, so a phone's discovery and its commands always meet in one registry.
adb::PrivateAdb& program_private_adb();

// The host streaming context of the program, built at the first call: the host diagnostics log,
// the machine's clocks, the process's runtime root and packaged endpoint, the process's control
// sessions and the encoder adaptation on the packaged endpoint's cache file. Cloud and local
// streaming share it, so a phone's captures and its adaptation are one whoever watches it.
const host::HostContext& program_host_context();

// The phones of this PC, built at the first call: the one local device map (loaded at set-up) and
// current device registry that the toolbox, the publish center, the AI studio's send, the local
// device session and the cloud claim all look phones up in, reached through the program's
// private adb.
const device::LocalDevices& program_local_devices();

// The local device session's context over the program's host context and phones (with their
// private adb), built at the first call: the local commands and the USB device tracker share its
// states and locks, and discovery registers phones in the registry their commands look up.
const local::LocalContext& program_local_context();

// The program's one asset library over the process's runtime root, path rules, default runtime
// and media tools, built at the first call: the asset commands, the publish center, the
// downloader's and the AI studio's imports and the media server's look-ups all use it.
assets::AssetLibrary& program_asset_library();

// Registers the handlers of every module; the first failure ends it.
[[nodiscard]] Status register_program_commands(shell::CommandRegistry& registry);

} // namespace kavro::program

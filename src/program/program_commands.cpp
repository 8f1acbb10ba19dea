#include "program/program_commands.hpp"

#include "adb/private_adb.hpp"
#include "ai/commands/ai_commands.hpp"
#include "ai/studio/service_environment.hpp"
#include "ai/transport/upload_registry.hpp"
#include "assets/asset_commands.hpp"
#include "assets/asset_library.hpp"
#include "assets/db/asset.hpp"
#include "assets/import/import_queue.hpp"
#include "cloud/cloud_commands.hpp"
#include "copycheck/copycheck_commands.hpp"
#include "copycheck/copycheck_context.hpp"
#include "core/async/runtime.hpp"
#include "core/async/time.hpp"
#include "core/clock.hpp"
#include "device/local_devices.hpp"
#include "download/download_commands.hpp"
#include "host/capture/encoder_adaptation.hpp"
#include "host/signaling/host_commands.hpp"
#include "host/signaling/relay_config.hpp"
#include "host/signaling/signaling_connection.hpp"
#include "local/local_commands.hpp"
#include "local/local_context.hpp"
#include "mirror/control_execution.hpp"
#include "publish/publish_center.hpp"
#include "publish/publish_commands.hpp"
#include "shell/commands/shell_commands.hpp"
#include "shell/host_events.hpp"
#include "shell/path_policy.hpp"
#include "shell/runtime_root.hpp"
#include "toolbox/toolbox_commands.hpp"

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>

namespace kavro::program {

// Built on the first call and never destroyed: its metadata tasks and import queue run detached
// on the default runtime, and the media server's look-ups may reach it until the process ends.
assets::AssetLibrary& program_asset_library() {
  static assets::AssetLibrary* const library =
      new assets::AssetLibrary(assets::built_in_asset_library_settings());
  return *library;
}

adb::PrivateAdb& program_private_adb() {
  // Never destroyed: detached adb runs, the USB tracker and the server's supervision may reach it
  // until the process ends, and the server it holds is stopped with the program's children.
  static adb::PrivateAdb* const adb = adb::make_environment_private_adb().release();
  return *adb;
}

const device::LocalDevices& program_local_devices() {
  // Never destroyed: the detached claim follow-up, the tracker and the map's writer may reach it
  // until the process ends.
  static const device::LocalDevices* const devices =
      new device::LocalDevices(program_private_adb(), shell::runtime_root_slot());
  return *devices;
}

namespace {

// The publish center over the program's library. Built on the first registration and never
// destroyed: its detached transfer jobs may reach it until the process ends.
publish::PublishCenter& program_publish_center() {
  static publish::PublishCenter* const center = new publish::PublishCenter(
      publish::built_in_publish_center_settings(program_asset_library(), program_local_devices()));
  return *center;
}

// The downloader over the process's runtime root and path rules, its finished files queued for
// the program's asset library. Built on the first registration and never destroyed: its
// detached job tasks and its state file's writer may reach it until the process ends.
download::DownloadService& program_download_service() {
  static download::DownloadService* const service = new download::DownloadService(
      download::program_download_settings(shell::runtime_root_slot(), shell::built_in_path_policy(),
                                          [](std::filesystem::path path, std::string source) {
                                            program_asset_library().imports().enqueue(
                                                std::move(path), std::move(source), std::nullopt);
                                          }));
  return *service;
}

// The AI environment over the process's runtime root, the system clock and the user's key store,
// with the studio's produced media handed to the program's library. Built on the first
// registration and never destroyed, like the parts its handlers' detached jobs reach.
const ai::AiServiceEnvironment& program_ai_environment() {
  static const ai::AiServiceEnvironment* const environment = [] {
    auto* built = new ai::AiServiceEnvironment(program_local_devices());
    built->root_slot = &shell::runtime_root_slot();
    built->import_media = [](const std::filesystem::path& file, const std::string& project_id) {
      program_asset_library().imports().enqueue(file, std::string(assets::kSourceAiCreator),
                                                project_id);
    };
    return built;
  }();
  return *environment;
}

// The copy-check tool over the process's runtime root and the program's AI environment. Built on
// the first registration and never destroyed, like the environment it reads.
copycheck::CopyCheckContext& program_copycheck_context() {
  static copycheck::CopyCheckContext* const context =
      new copycheck::CopyCheckContext(shell::runtime_root_slot(), program_ai_environment());
  return *context;
}

} // namespace

const host::HostContext& program_host_context() {
  // Never destroyed: detached capture tasks and the adaptation's cache writer may reach it until
  // the process ends.
  static const host::HostContext* const context = new host::HostContext(host::HostContextParts{
      .events = shell::host_diagnostics_log(),
      .lines = host::write_stderr_line,
      .wall_clock = &system_clock(),
      .time = &async::steady_time(),
      .runtime_root = &shell::runtime_root_slot(),
      .endpoint_root = host::packaged_endpoint_root(program_private_adb()),
      // On the interactive runtime, beside the viewers' taps that use the sessions most: a session
      // started by a clipboard subscription or a cloud's control event on the shared runtime
      // would otherwise put the taps' socket I/O behind that runtime's bulk work.
      .control_sessions = new mirror::PersistentControlSessionMap(async::interactive_runtime()),
      .private_adb = &program_private_adb(),
      .capture_threads = &async::single_thread_runtimes(),
      .control_activity = {},
      .make_adaptation =
          host::endpoint_encoder_adaptation(system_clock(), shell::host_diagnostics_log(),
                                            async::default_runtime().blocking_executor())});
  return *context;
}

const local::LocalContext& program_local_context() {
  // Never destroyed, like the host context it holds: the tracker and detached sessions reach it.
  // Its control sessions sit on the interactive runtime, as the host's do: the preview's touches
  // and keys would otherwise do their socket I/O behind the shared runtime's bulk work.
  static const local::LocalContext* const context = new local::LocalContext(
      program_host_context(), program_local_devices(), async::interactive_runtime());
  return *context;
}

Status register_program_commands(shell::CommandRegistry& registry) {
  const std::initializer_list<std::function<Status()>> modules = {
      [&] { return shell::register_shell_commands(registry); },
      [&] { return toolbox::register_toolbox_commands(registry, program_local_devices()); },
      [&] { return assets::register_asset_commands(registry, program_asset_library()); },
      [&] { return copycheck::register_copycheck_commands(registry, program_copycheck_context()); },
      [&] { return publish::register_publish_commands(registry, program_publish_center()); },
      [&] { return download::register_download_commands(registry, program_download_service()); },
      [&] { return host::register_host_commands(registry, program_host_context()); },
      [&] {
        return cloud::register_cloud_commands(registry, program_host_context(),
                                              async::default_runtime());
      },
      [&] { return local::register_local_commands(registry, program_local_context()); },
      [&] { return ai::register_ai_commands(registry, program_ai_environment()); },
      [&] { return ai::register_upload_commands(registry, *program_ai_environment().uploads); },
  };
  for (const auto& register_module : modules) {
    if (auto registered = register_module(); !registered)
      return registered;
  }
  return {};
}

} // namespace kavro::program

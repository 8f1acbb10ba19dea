// The process entry: applies the heap policy, fixes the runtime root, sets the web view's browser
// switches, claims the single-instance address, starts the local media server, builds the
// application context on a thread with a large stack and hands the main thread to the desktop
// shell's event loop.

#include "adb/packaged_endpoint.hpp"
#include "app/app_config.hpp"
#include "app/app_scheme.hpp"
#include "app/desktop_shell.hpp"
#include "app/large_stack_thread.hpp"
#include "assets/db/asset_store.hpp"
#include "core/async/runtime.hpp"
#include "core/async/runtime_stop.hpp"
#include "core/heap_policy.hpp"
#include "platform/desktop.hpp"
#include "program/program_commands.hpp"
#include "shell/build_settings.hpp"
#include "shell/environment.hpp"
#include "shell/media_server/media_server.hpp"
#include "shell/runtime_profile.hpp"
#include "shell/runtime_root.hpp"
#include "shell/startup/browser_switches.hpp"
#include "shell/startup/single_instance.hpp"
#include "shell/startup/startup_tasks.hpp"

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace {

namespace shell = kavro::shell;

constexpr int kShellFailed = 101;

// Tests of a development build set some of the program's waits in milliseconds: the self-tests'
// waits (KAVRO_SELF_TEST_DELAY_MS), how long the command running at exit may take
// (KAVRO_COMMAND_GRACE_MS), how long a start waits for the copy holding the instance address
// to answer (KAVRO_INSTANCE_ANSWER_MS) and for the end of one that said it is closing
// (KAVRO_INSTANCE_CLOSING_MS); an installed program always waits its own time.
std::optional<std::chrono::milliseconds> development_wait(const char* variable) {
  if (!shell::build_settings::development_build)
    return std::nullopt;
  const auto value = shell::process_environment().get(variable);
  if (!value || value->empty())
    return std::nullopt;
  char* end = nullptr;
  const unsigned long long milliseconds = std::strtoull(value->c_str(), &end, 10);
  if (end == nullptr || *end != '\0')
    return std::nullopt;
  return std::chrono::milliseconds(milliseconds);
}

} // namespace

int main(int argc, char** argv) {
  using namespace kavro;
  // Before any thread starts.
  apply_heap_policy(argv);
  const async::DefaultRuntimeStop stop_runtime;
  const std::vector<std::string> arguments(argv + 1, argv + argc);

  const auto initialize_adb = [](const std::filesystem::path& root,
                                 const std::filesystem::path& adb) {
    return adb::initialize_packaged_adb_endpoint(root, adb, program::program_private_adb());
  };
  if (auto started = shell::initialize_runtime(shell::process_runtime_inputs(initialize_adb));
      !started) {
    std::cerr << shell::kIsolationFailedPrefix << started.error().message << '\n';
    return 0;
  }
  shell::apply_browser_switches(shell::process_environment());
  const auto delay_override = development_wait("KAVRO_SELF_TEST_DELAY_MS");

  shell::InstanceClaimOptions claim_options;
  if (const auto answer_wait = development_wait("KAVRO_INSTANCE_ANSWER_MS"))
    claim_options.answer_timeout = *answer_wait;
  if (const auto closing_wait = development_wait("KAVRO_INSTANCE_CLOSING_MS"))
    claim_options.closing_wait = *closing_wait;
  shell::InstanceClaim claim = shell::acquire_single_instance(
      shell::built_in_runtime_profile().instance_address, claim_options);
  if (std::holds_alternative<shell::EarlierCopyStillClosing>(claim)) {
    // Standard error is seldom seen from a desktop start: the operator is told in a box too.
    app::show_message_before_shell(&argc, argv,
                                   {std::string(shell::kEarlierCopyClosingTitle),
                                    std::string(shell::kEarlierCopyClosing),
                                    platform::MessageIcon::warning});
    return 0;
  }
  auto* listener = std::get_if<shell::InstanceListener>(&claim);
  if (listener == nullptr)
    return 0;

  app::register_app_scheme();
  shell::media::MediaServerOptions media_options;
  media_options.asset_lookup = [](std::string_view id) -> Result<shell::media::AssetFiles> {
    auto files = assets::asset_files_for_scheme(id, program::program_asset_library().database());
    if (!files)
      return fail(files.error());
    return shell::media::AssetFiles{files->original_path, files->thumbnail_path};
  };
  auto media_server =
      shell::media::MediaServer::start(async::default_runtime(), std::move(media_options));
  if (!media_server) {
    std::cerr << app::kStartupFailed << media_server.error().message << '\n';
    return kShellFailed;
  }

  std::unique_ptr<app::AppContext> context;
  std::optional<Error> context_error;
  const bool context_thread_ran = app::run_on_large_stack([&] {
    auto created = app::create_app_context();
    if (created) {
      context = std::move(*created);
    } else {
      context_error = created.error();
    }
  });
  if (!context_thread_ran) {
    std::cerr << app::kLargeStackThreadFailed << '\n';
    return kShellFailed;
  }
  if (!context) {
    std::cerr << context_error->message << '\n';
    return kShellFailed;
  }

  app::ShellInputs inputs;
  inputs.argc = &argc;
  inputs.argv = argv;
  inputs.arguments = arguments;
  inputs.context = context.get();
  inputs.media_server = media_server->get();
  inputs.listener = std::make_unique<shell::InstanceListener>(std::move(*listener));
  inputs.host_acceptance_delay = delay_override.value_or(shell::kHostAcceptanceDelay);
  inputs.isolation_smoke_delay = delay_override.value_or(shell::kIsolationSmokeDelay);
  inputs.running_command_grace =
      development_wait("KAVRO_COMMAND_GRACE_MS").value_or(app::kRunningCommandGrace);
  auto exit_code = app::run_desktop_shell(std::move(inputs));
  if (!exit_code) {
    std::cerr << app::kStartupFailed << exit_code.error().message << '\n';
    return kShellFailed;
  }
  return *exit_code;
}

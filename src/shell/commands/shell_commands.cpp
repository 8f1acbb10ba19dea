/*
 * Binds the shell's command names to handlers that mostly forward to free functions, and
 * implements the version text, the external pages and the program's exit. A page request is a word
 * looked up in a fixed table; the path found there is appended to the build's site and handed to
 * the desktop. Registration copies the diagnostics environment and the log pointer into the
 * handlers that need them, so later calls work with those copies.
 */
#include "shell/commands/shell_commands.hpp"

#include "shell/build_settings.hpp"
#include "shell/shared_diagnostics.hpp"

#include <array>
#include <iostream>
#include <utility>

namespace kavro::shell {
namespace {

struct ExternalTarget {
  std::string_view word;
  std::string_view path;
};

// Each path is appended to the site unchanged, so it brings its own leading slash: "help" yields
// the site followed by "/guide/intro.html".
constexpr std::array<ExternalTarget, 3> kExternalTargets{{
    {"help", "/guide/intro.html"},
    {"upgrade", "/"},
    {"official", "/"},
}};

Result<std::string> app_version_command() {
  return kAppVersion.to_string();
}

// Returns success whether or not the request was delivered, because exit_application deals with
// that failure itself.
Status exit_application_command(AppHandle& app, std::ostream* log) {
  exit_application(app, log != nullptr ? *log : std::cerr);
  return {};
}

} // namespace

std::string AppVersion::to_string() const {
  std::string text =
      std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  // 0, 4, 66 with "rc.1" gives "0.4.66-rc.1"; the dash is added only together with a suffix.
  if (!pre_release.empty()) {
    text += "-";
    text += pre_release;
  }
  return text;
}

std::string_view maker_site() {
  return build_settings::maker_site;
}

std::optional<std::string> external_page(std::string_view target) {
  for (const ExternalTarget& entry : kExternalTargets) {
    if (entry.word == target)
      return std::string(maker_site()) + std::string(entry.path);
  }
  return std::nullopt;
}

Status open_kavro_external(AppHandle& app, std::string_view target) {
  const auto page = external_page(target);
  if (!page)
    return fail(kExternalTargetRefused);
  if (auto opened = app.desktop().open_url(*page); !opened) {
    return fail(std::string(kBrowserStartFailed) + opened.error().message);
  }
  return {};
}

void exit_application(AppHandle& app, std::ostream& log) {
  if (auto requested = app.request_exit(0); !requested) {
    // std::endl flushes the message before exit_now is called, so it does not depend on stream
    // clean-up at the end of the process.
    log << kExitFailed << requested.error().message << std::endl;
    app.exit_now(0);
  }
}

Status register_shell_commands(CommandRegistry& registry, ShellCommandOptions options) {
  // The handlers run after this function has returned and `options` is gone, so they capture
  // copies. The stream behind `log` must stay valid for as long as the exit command can run.
  const DiagnosticsEnvironment diagnostics = options.diagnostics;
  std::ostream* log = options.log;
  // The initialisers run in order and all of them run, even after one has failed. The loop below
  // then returns the first failure in that order; commands added successfully are not taken back.
  const Status added[] = {
      registry.add("app_version", app_version_command),
      registry.add(
          "open_kavro_external",
          [](AppHandle& app, const std::string& target) {
            return open_kavro_external(app, target);
          },
          arg<std::string>("target")),
      registry.add("exit_application",
                   [log](AppHandle& app) { return exit_application_command(app, log); }),
      registry.add("machine_fingerprint",
                   [diagnostics] { return machine_fingerprint(*diagnostics.root_slot); }),
      registry.add(
          "development_verification",
          [diagnostics](std::uint64_t accounts, std::uint64_t groups) {
            return development_verification(diagnostics, accounts, groups);
          },
          arg<std::uint64_t>("accounts"), arg<std::uint64_t>("groups")),
      registry.add(
          "development_network_record",
          [diagnostics](const std::string& method, const std::string& origin,
                        const std::string& path, std::uint16_t status) {
            return development_network_record(diagnostics, method, origin, path, status);
          },
          arg<std::string>("method"), arg<std::string>("origin"), arg<std::string>("path"),
          arg<std::uint16_t>("status")),
      registry.add("development_client_ready",
                   [diagnostics] { return development_client_ready(diagnostics); }),
      registry.add(
          "append_shared_diagnostic",
          [diagnostics](const std::string& line) {
            return append_shared_diagnostic(line, *diagnostics.root_slot);
          },
          arg<std::string>("line")),
  };
  for (const Status& status : added) {
    if (!status)
      return status;
  }
  return {};
}

} // namespace kavro::shell

#pragma once

// The commands that belong to the shell itself: the application version, opening one of the
// maker's web pages, ending the program, the shared diagnostics line and the development
// diagnostics (diagnostics_commands.hpp). All of them run inline and pass the gate in every mode.

#include "core/result.hpp"
#include "shell/commands/app_handle.hpp"
#include "shell/commands/command_registry.hpp"
#include "shell/commands/detail/diagnostics_commands.hpp"

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

namespace kavro::shell {

inline constexpr std::string_view kExternalTargetRefused = "不允许打开该外部地址";
inline constexpr std::string_view kBrowserStartFailed = "无法打开系统浏览器：";
inline constexpr std::string_view kExitFailed = "failed to exit: ";

// The application's package version, written in the usual dotted form.
struct AppVersion {
  unsigned major = 0;
  unsigned minor = 0;
  unsigned patch = 0;
  std::string_view pre_release; // empty: none

  [[nodiscard]] std::string to_string() const;
};

// The version of this build; the desktop program reports the same to the system.
inline constexpr AppVersion kAppVersion{0, 4, 66, "rc.1"};

// The maker's web site, a setting of the build.
std::string_view maker_site();

// The full address of the page of a target word ("help", "upgrade", "official"), compared whole
// and byte for byte; none for any other word.
std::optional<std::string> external_page(std::string_view target);

// Opens the target's page in the default browser without waiting for it. Only the table's pages
// are ever opened, never an address that came with the call.
[[nodiscard]] Status open_kavro_external(AppHandle& app, std::string_view target);

// Asks the event loop to end with exit code 0; when that request cannot be delivered, writes
// "failed to exit: " and the error to `log` and ends the process at once with exit code 0.
void exit_application(AppHandle& app, std::ostream& log);

struct ShellCommandOptions {
  DiagnosticsEnvironment diagnostics;
  // Where exit_application reports an undeliverable exit request; standard error when null.
  std::ostream* log = nullptr;
};

// Registers every command of the shell module.
[[nodiscard]] Status register_shell_commands(CommandRegistry& registry,
                                             ShellCommandOptions options = {});

} // namespace kavro::shell

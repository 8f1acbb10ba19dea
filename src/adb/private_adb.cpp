/*
 * Builds a private adb from its two settings, the command bound and the notice's writer; the
 * factory takes the bound from the process environment and sends notice lines to the shared
 * diagnostics log.
 */
#include "adb/private_adb.hpp"

#include "shell/environment.hpp"
#include "shell/shared_diagnostics.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kavro::adb {

PrivateAdb::PrivateAdb(std::size_t max_commands, UncheckedOwnershipNotice::Write notice)
    : broker_(max_commands), notice_(std::move(notice)) {}

std::unique_ptr<PrivateAdb> make_environment_private_adb() {
  const auto variable = shell::process_environment().get(kMaxCommandsVariable);
  // An unset variable is passed on as none, which selects the default bound.
  return std::make_unique<PrivateAdb>(
      max_commands_from(variable ? std::optional<std::string_view>(*variable) : std::nullopt),
      [](std::string_view line) { return shell::append_shared_diagnostic(line); });
}

} // namespace kavro::adb

#include "adb/private_adb.hpp"

#include "shell/shared_diagnostics.hpp"

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kavro::adb {
namespace {

std::optional<std::string_view> max_commands_variable() {
  const char* value = std::getenv(std::string(kMaxCommandsVariable).c_str());
  if (value == nullptr)
    return std::nullopt;
  return std::string_view(value);
}

} // namespace

PrivateAdb::PrivateAdb(std::size_t max_commands, UncheckedOwnershipNotice::Write notice)
    : broker_(max_commands), notice_(std::move(notice)) {}

std::unique_ptr<PrivateAdb> make_environment_private_adb() {
  return std::make_unique<PrivateAdb>(
      max_commands_from(max_commands_variable()),
      [](std::string_view line) { return shell::append_shared_diagnostic(line); });
}

} // namespace kavro::adb

#include "adb/private_adb.hpp"

#include "shell/registries.hpp"
#include "shell/shared_diagnostics.hpp"

#include <cstdlib>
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

struct ProcessPrivateAdb : PrivateAdb {
  ProcessPrivateAdb()
      : PrivateAdb(max_commands_from(max_commands_variable()),
                   [](std::string_view line) { return shell::append_shared_diagnostic(line); }) {}
};

} // namespace

PrivateAdb::PrivateAdb(std::size_t max_commands, UncheckedOwnershipNotice::Write notice)
    : broker_(max_commands), notice_(std::move(notice)) {}

PrivateAdb& private_adb() {
  return shell::process_wide<ProcessPrivateAdb>();
}

} // namespace kavro::adb

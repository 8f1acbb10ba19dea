/*
 * Matches handlers to the rows of the command table and looks them up by name. The slots run
 * parallel to the table, so a row's position is also the index of its handler. While registering,
 * check() compares the handler's declared shape with the row and returns that row, and store()
 * then fills its slot. Because store() does no checking of its own, it must only follow a
 * successful check().
 */
#include "shell/commands/command_registry.hpp"

namespace kavro::shell {
namespace {

std::string_view mode_name(ExecutionMode mode) {
  switch (mode) {
  case ExecutionMode::task:
    return "a task";
  case ExecutionMode::serial:
    return "serially";
  case ExecutionMode::inline_call:
    break;
  }
  return "inline";
}

// The handler's shape decides only between synchronous and asynchronous; where a synchronous
// handler runs is the table's choice.
bool mode_matches(ExecutionMode table, ExecutionMode handler) {
  // A synchronous handler fits an inline or a serial row; a coroutine handler fits a task row
  // only.
  if (handler == ExecutionMode::inline_call)
    return table == ExecutionMode::inline_call || table == ExecutionMode::serial;
  return table == handler;
}

std::size_t position_of(const CommandSpec* spec) {
  // The pointer must point into command_table() itself; a copy of a row would give a meaningless
  // index.
  return static_cast<std::size_t>(spec - command_table().data());
}

} // namespace

// One empty slot per row. The vector is not resized afterwards, so the pointers given out by
// find() and registered() stay valid while the registry stays in place.
CommandRegistry::CommandRegistry() : slots_(command_table().size()) {}

Result<const CommandSpec*>
CommandRegistry::check(std::string_view name, ExecutionMode mode, bool takes_job,
                       std::span<const DeclaredArgument> declared) const {
  const std::string command(name);
  const CommandSpec* spec = find_command(name);
  if (spec == nullptr)
    return fail("no command " + command + " in the command table");
  if (slots_[position_of(spec)])
    return fail("command " + command + " is registered twice");
  if (!mode_matches(spec->mode, mode)) {
    return fail("command " + command + " runs " + std::string(mode_name(spec->mode)) +
                ", its handler " + std::string(mode_name(mode)));
  }
  // A job's handler that never tells of its registration would hold every later cancel until
  // the job ends.
  if (takes_job != starts_job(*spec)) {
    return fail("command " + command + (takes_job ? " starts no job" : " starts a job") +
                ", its handler takes " + (takes_job ? "a" : "no") + " job registration");
  }
  // Comparing the counts first keeps the index into the row's arguments in range in the loop
  // below.
  if (declared.size() != spec->arguments.size()) {
    return fail("command " + command + " reads " + std::to_string(spec->arguments.size()) +
                " arguments, its handler " + std::to_string(declared.size()));
  }
  for (std::size_t i = 0; i < declared.size(); ++i) {
    const ArgumentSpec& wanted = spec->arguments[i];
    // Order counts as well: the same keys in swapped positions are refused. The message counts
    // from one, so a mismatch at index 0 is reported as argument 1.
    if (declared[i].key != wanted.key || declared[i].kind != wanted.kind) {
      return fail("command " + command + " reads argument " + std::to_string(i + 1) + " as `" +
                  std::string(wanted.key) + "`: " + std::string(argument_kind_name(wanted.kind)) +
                  ", its handler as `" + std::string(declared[i].key) +
                  "`: " + std::string(argument_kind_name(declared[i].kind)));
    }
  }
  return spec;
}

void CommandRegistry::store(RegisteredCommand command) {
  auto& slot = slots_[position_of(command.spec)];
  slot.emplace(std::move(command));
}

const RegisteredCommand* CommandRegistry::find(std::string_view name) const {
  const CommandSpec* spec = find_command(name);
  if (spec == nullptr)
    return nullptr;
  const auto& slot = slots_[position_of(spec)];
  // A row without a handler gives nullptr, just like an unknown name.
  return slot ? &*slot : nullptr;
}

std::vector<const RegisteredCommand*> CommandRegistry::registered() const {
  std::vector<const RegisteredCommand*> commands;
  for (const auto& slot : slots_) {
    if (slot)
      commands.push_back(&*slot);
  }
  return commands;
}

} // namespace kavro::shell

/*
 * Hands an invocation back for dispatch or answers it on the spot: a present endpoint ends the
 * decision before any table lookup, otherwise the command's isolated column selects passage, a
 * fixed reply or refusal.
 */
#include "shell/commands/detail/isolation_gate.hpp"

#include "shell/adb_endpoint_root.hpp"
#include "shell/commands/command_table.hpp"

#include <string>

namespace kavro::shell {

bool adb_endpoint_recorded() {
  return adb_endpoint_root().has_value();
}

GateOutcome isolation_gate(Invocation invocation, const EndpointCheck& endpoint_present) {
  if (endpoint_present())
    return invocation;
  const CommandSpec* command = find_command(invocation.command);
  // A name missing from the table is treated as refused, so a new command stays blocked until it
  // is listed.
  const IsolatedAnswer isolated = command != nullptr ? command->isolated : IsolatedAnswer::refused;
  switch (isolated) {
  case IsolatedAnswer::passes:
    return invocation;
  case IsolatedAnswer::host_status:
    answer(std::move(invocation), Reply::success(std::string(kIsolatedHostStatus)));
    break;
  case IsolatedAnswer::false_value:
    answer(std::move(invocation), Reply::success("false"));
    break;
  case IsolatedAnswer::empty_string_list:
    answer(std::move(invocation), Reply::success("[]"));
    break;
  case IsolatedAnswer::refused:
    answer(std::move(invocation), Reply::failure(kIsolationRefusal));
    break;
  }
  return GateAnswered{};
}

} // namespace kavro::shell

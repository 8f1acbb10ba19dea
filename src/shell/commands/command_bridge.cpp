/*
 * Takes each front-end call through the sender check, the isolation gate and the dispatcher in
 * that order, handing the invocation on by move.
 */
#include "shell/commands/command_bridge.hpp"

#include <utility>
#include <variant>

namespace kavro::shell {

std::string command_not_found(std::string_view name) {
  std::string text = "Command ";
  text += name;
  text += " not found";
  return text;
}

bool CommandBridge::from_app_page(const InvocationSender& sender) const {
  return sender.main_frame && !options_.app_origin.empty() && sender.origin == options_.app_origin;
}

void CommandBridge::invoke(Invocation invocation) const {
  if (!from_app_page(invocation.sender)) {
    answer(std::move(invocation), Reply::failure(kForeignSenderRefused));
    return;
  }
  GateOutcome gated = isolation_gate(std::move(invocation), options_.endpoint_present);
  auto* passed = std::get_if<Invocation>(&gated);
  if (passed == nullptr)
    return;
  if (dispatcher_.dispatch_command(*passed))
    return;
  // The text is built before the invocation is moved into answer(), because it reads the command
  // name from it.
  const std::string text = command_not_found(passed->command);
  answer(std::move(*passed), Reply::failure(text));
}

} // namespace kavro::shell

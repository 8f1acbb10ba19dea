#pragma once

// The dispatcher: finds the invocation's command, reads its arguments and runs its handler in
// the table's execution mode. An inline command runs and answers before dispatch returns; a task
// command moves into a task of its own on the runtime, so tasks answer whenever they end, in any
// order, each on its own invocation's reply channel. The dispatcher keeps no state and takes no
// lock; there is no cancelling a running command from here.

#include "core/async/runtime.hpp"
#include "shell/commands/app_handle.hpp"
#include "shell/commands/command_registry.hpp"
#include "shell/commands/invocation.hpp"

namespace kavro::shell {

// The registry, the handle and the runtime outlive the dispatcher and every task it starts (the
// program shuts the runtime down before it lets go of them).
class Dispatcher {
public:
  Dispatcher(const CommandRegistry& registry, AppHandle& app, async::Runtime& runtime)
      : registry_(registry), app_(app), runtime_(runtime) {}

  // True when the name is a registered command: the invocation is used up and answered, now or
  // from its task. False when it is not: the invocation stays with the caller, unanswered.
  bool dispatch_command(Invocation& invocation) const;

private:
  const CommandRegistry& registry_;
  AppHandle& app_;
  async::Runtime& runtime_;
};

} // namespace kavro::shell

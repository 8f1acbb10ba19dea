#pragma once

// The dispatcher: finds the invocation's command, reads its arguments and runs its handler in
// the table's execution mode, in its turn. Commands of a store enter the store's order (the
// lane's StoreOrder) in the order the page sent them and start once the earlier ones they must
// not overtake have answered (a cancel: once the jobs sent before it are registered); commands
// of no store start at once. An inline command whose turn has come runs and answers before
// dispatch returns; one that has to wait runs later on the runtime's blocking pool, so the
// delivering thread never waits. A task command moves into a task of its own on the runtime, so
// tasks answer whenever they end, each on its own invocation's reply channel; a serial command
// moves to the serial lane and answers when its turn there has come and its handler has returned.
// Once the lane stops, nothing that waits starts and nothing on the lane answers; a task the
// runtime aborts answers nothing and logs nothing: the page they would answer is going away. A
// handler that throws instead of returning is answered all the same, in every mode, with
// kCommandBroke; the cause goes to the failure log, never to the page. The dispatcher keeps no
// state of its own (the order is the lane's) and takes no lock; there is no cancelling a running
// command from here.

#include "core/async/runtime.hpp"
#include "shell/commands/app_handle.hpp"
#include "shell/commands/command_registry.hpp"
#include "shell/commands/invocation.hpp"
#include "shell/commands/serial_lane.hpp"

#include <functional>
#include <string_view>
#include <utility>

namespace kavro::shell {

// The answer of a command whose handler threw instead of returning its result.
inline constexpr std::string_view kCommandBroke = "command ended abnormally";

// Receives one line per command that ended abnormally: "command NAME ended abnormally: CAUSE".
// Called from whichever thread ran the handler; it must not wait.
using CommandFailureLog = std::function<void(std::string_view line)>;

// The program's failure log: the shared diagnostics log (nothing while the runtime root is not
// set, or when its queue is full).
void log_to_shared_diagnostics(std::string_view line);

// The registry, the handle, the runtime and the lane outlive the dispatcher and every task and
// job it starts (the program stops the lane and shuts the runtime down before it lets go of
// them).
class Dispatcher {
public:
  Dispatcher(const CommandRegistry& registry, AppHandle& app, async::Runtime& runtime,
             SerialLane& lane, CommandFailureLog log = log_to_shared_diagnostics)
      : registry_(registry), app_(app), runtime_(runtime), lane_(lane), log_(std::move(log)) {}

  // True when the name is a registered command: the invocation is used up and answered, now or
  // from its task. False when it is not: the invocation stays with the caller, unanswered.
  bool dispatch_command(Invocation& invocation) const;

private:
  const CommandRegistry& registry_;
  AppHandle& app_;
  async::Runtime& runtime_;
  SerialLane& lane_;
  CommandFailureLog log_;
};

} // namespace kavro::shell

#include "shell/commands/dispatcher.hpp"

#include "core/async/task.hpp"
#include "core/exception_text.hpp"
#include "core/text/utf8.hpp"
#include "shell/shared_diagnostics.hpp"

#include <algorithm>
#include <exception>
#include <string>
#include <utility>

namespace kavro::shell {
namespace {

constexpr std::string_view kUnknownCause = "an exception that is no std::exception";

// What every mode answers for a handler that threw: our fixed text to the page, and one log line
// naming the command and the cause, whatever the cause's text holds.
Reply broken_command(std::string_view name, const std::exception_ptr& thrown,
                     const CommandFailureLog& log) {
  if (log) {
    std::string line = "command " + std::string(name) + " ended abnormally: " +
                       exception_text(thrown).value_or(std::string(kUnknownCause));
    std::ranges::replace(line, '\n', ' ');
    std::ranges::replace(line, '\r', ' ');
    log(text::truncate_to_bytes(line, kMaxDiagnosticLineBytes));
  }
  return Reply::failure(kCommandBroke);
}

// A synchronous handler, on the delivering thread (inline) or on the lane (serial).
Reply run_now(const RegisteredCommand& command, Invocation& invocation, AppHandle& app,
              const CommandFailureLog& log) {
  try {
    ArgumentReader reader(*command.spec, invocation.payload);
    return command.run_inline(reader, app);
  } catch (...) {
    return broken_command(command.spec->name, std::current_exception(), log);
  }
}

// The task owns the invocation and its copy of the log; the argument reader refers to the
// payload inside this frame.
boost::asio::awaitable<void> run_task(const CommandSpec* spec, TaskRun run, Invocation invocation,
                                      AppHandle* app, CommandFailureLog log) {
  Reply reply;
  try {
    ArgumentReader reader(*spec, invocation.payload);
    reply = co_await run(reader, *app);
  } catch (...) {
    reply = broken_command(spec->name, std::current_exception(), log);
  }
  answer(std::move(invocation), std::move(reply));
}

} // namespace

void log_to_shared_diagnostics(std::string_view line) {
  (void)append_shared_diagnostic(line);
}

bool Dispatcher::dispatch_command(Invocation& invocation) const {
  const RegisteredCommand* command = registry_.find(invocation.command);
  if (command == nullptr)
    return false;
  if (command->spec->mode == ExecutionMode::inline_call) {
    Invocation held = std::move(invocation);
    Reply reply = run_now(*command, held, app_, log_);
    answer(std::move(held), std::move(reply));
    return true;
  }
  if (command->spec->mode == ExecutionMode::serial) {
    lane_.post(
        [command, held = std::move(invocation), app = &app_, lane = &lane_, log = log_]() mutable {
          Reply reply = run_now(*command, held, *app, log);
          // A lane that stops waits for this job, so whoever the reply goes to still exists here;
          // but a stopping lane means the page is closing, and nothing answers it any more.
          if (!lane->stopping())
            answer(std::move(held), std::move(reply));
        });
    return true;
  }
  SerialLane::Job start = [spec = command->spec, run = command->run_task,
                           held = std::move(invocation), app = &app_, runtime = &runtime_,
                           log = log_]() mutable {
    async::spawn(*runtime, run_task(spec, std::move(run), std::move(held), app, std::move(log)))
        .detach();
  };
  if (!lane_.post_behind_unfinished(start))
    start();
  return true;
}

} // namespace kavro::shell

#include "shell/commands/dispatcher.hpp"

#include "core/async/task.hpp"
#include "core/exception_text.hpp"
#include "core/text/utf8.hpp"
#include "shell/commands/job_registration.hpp"
#include "shell/shared_diagnostics.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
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

// The task owns the invocation, its copy of the log and its turn in the store's order; the
// argument reader refers to the payload inside this frame. A command that starts a job hands its
// turn to the handler as the job's registration, which ends it once the job is registered (or
// with the handler). An abort is the runtime stopping, not a fault of the handler: the page it
// would answer is going away, so nothing is logged or sent.
boost::asio::awaitable<void> run_task(const CommandSpec* spec, TaskRun run, Invocation invocation,
                                      AppHandle* app, CommandFailureLog log,
                                      StoreOrder::Turn turn) {
  JobRegistration job;
  if (starts_job(*spec))
    job = JobRegistration(std::move(turn));
  Reply reply;
  std::exception_ptr broke;
  try {
    ArgumentReader reader(*spec, invocation.payload);
    reply = co_await run(reader, *app, std::move(job));
  } catch (...) {
    broke = std::current_exception();
  }
  if (async::aborted(co_await boost::asio::this_coro::cancellation_state))
    co_return;
  if (broke)
    reply = broken_command(spec->name, broke, log);
  answer(std::move(invocation), std::move(reply));
  // The turn ends with the frame, after the answer: the next command of the store sees this one.
  static_cast<void>(turn);
}

// Starts a command whose turn has come. An inline command that did not wait runs here, on the
// delivering thread; one that waited runs on the blocking pool, since the thread that let it go
// may be one that must not block. The turn is held until the command has answered.
void begin_command(const RegisteredCommand* command, Invocation invocation, AppHandle* app,
                   async::Runtime* runtime, SerialLane* lane, const CommandFailureLog& log,
                   StoreOrder::Turn turn, bool waited) {
  switch (command->spec->mode) {
  case ExecutionMode::inline_call:
    if (!waited) {
      Reply reply = run_now(*command, invocation, *app, log);
      answer(std::move(invocation), std::move(reply));
      return;
    }
    boost::asio::post(runtime->blocking_executor(), [command, held = std::move(invocation), app,
                                                     lane, log, turn = std::move(turn)]() mutable {
      if (lane->stopping())
        return;
      Reply reply = run_now(*command, held, *app, log);
      answer(std::move(held), std::move(reply));
    });
    return;
  case ExecutionMode::serial:
    lane->post(
        [command, held = std::move(invocation), app, lane, log, turn = std::move(turn)]() mutable {
          Reply reply = run_now(*command, held, *app, log);
          // A lane that stops waits for this job, so whoever the reply goes to still exists here;
          // but a stopping lane means the page is closing, and nothing answers it any more.
          if (!lane->stopping())
            answer(std::move(held), std::move(reply));
        });
    return;
  case ExecutionMode::task:
    async::spawn(*runtime, run_task(command->spec, command->run_task, std::move(invocation), app,
                                    log, std::move(turn)))
        .detach();
    return;
  }
}

} // namespace

void log_to_shared_diagnostics(std::string_view line) {
  (void)append_shared_diagnostic(line);
}

bool Dispatcher::dispatch_command(Invocation& invocation) const {
  const RegisteredCommand* command = registry_.find(invocation.command);
  if (command == nullptr)
    return false;
  // The dispatcher may be gone by the time a waiting command starts: the start keeps copies.
  lane_.order().enter(command->spec->stores, [command, held = std::move(invocation), app = &app_,
                                              runtime = &runtime_, lane = &lane_, log = log_](
                                                 StoreOrder::Turn turn, bool waited) mutable {
    begin_command(command, std::move(held), app, runtime, lane, log, std::move(turn), waited);
  });
  return true;
}

} // namespace kavro::shell

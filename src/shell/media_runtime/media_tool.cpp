/*
 * Starts media tools with fixed stream settings and turns a failed run into a short error text.
 * run_media_tool awaits the run to its end and hands back both outputs, while supervised_media_run
 * only prepares a command that the caller starts itself. contain_worker_process ties a child the
 * caller has already spawned to a guard.
 */
#include "shell/media_runtime/media_tool.hpp"

#include <chrono>
#include <utility>

namespace kavro::shell {

boost::asio::awaitable<Result<MediaToolOutput>> run_media_tool(process::Command command,
                                                               std::chrono::milliseconds limit) {
  // These settings replace whatever the caller had put into the command for its streams and its
  // drop behaviour.
  command.stdin_mode = process::InputMode::null;
  command.stdout_mode = process::OutputMode::pipe;
  command.stderr_mode = process::ErrorOutputMode::pipe;
  command.kill_on_drop = true;

  process::RunOptions options;
  // A deadline the clock cannot represent means no limit at all.
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::time_point::max() - std::chrono::steady_clock::now());
  if (limit < room)
    options.timeout = limit;
  options.stdout_limit = kMediaToolOutputLimit;
  options.stderr_limit = kMediaToolOutputLimit;
  options.overflow = process::OverflowPolicy::fail;

  auto output = co_await process::run(std::move(command), options);
  if (!output) {
    // The two kinds without a text of their own leave the switch and share the message after it.
    switch (output.error().kind) {
    case process::ProcessErrorKind::spawn_failed:
      co_return fail(kMediaToolNotStarted);
    case process::ProcessErrorKind::timed_out:
      co_return fail(kMediaToolTimedOut);
    case process::ProcessErrorKind::output_too_large:
      co_return fail(kMediaOutputTooLarge);
    case process::ProcessErrorKind::wait_failed:
      co_return fail(kMediaProcessFailed);
    case process::ProcessErrorKind::system_error:
    case process::ProcessErrorKind::killed_by_signal:
      break;
    }
    co_return fail(kMediaOutputBroken);
  }
  co_return MediaToolOutput{std::move(output->standard_output.bytes),
                            std::move(output->standard_error.bytes), output->status};
}

process::Command supervised_media_run(process::Command command) {
  command.stdin_mode = process::InputMode::null;
  // Nobody reads these streams, and an unread pipe would fill up and stall the tool.
  command.stdout_mode = process::OutputMode::null;
  command.stderr_mode = process::ErrorOutputMode::null;
  command.kill_on_drop = true;
  command.niceness = process::kBelowNormalPriority;
  return command;
}

Result<WorkerProcessGuard> contain_worker_process(const process::Child& child) {
  if (!child.valid())
    return fail(kWorkerProcessEnded);
  // Moving the guard into the result clears the temporary's pointer; otherwise its destructor
  // would kill the child right here.
  return WorkerProcessGuard(child);
}

} // namespace kavro::shell

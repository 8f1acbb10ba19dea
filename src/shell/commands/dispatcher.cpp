#include "shell/commands/dispatcher.hpp"

#include "core/async/task.hpp"

#include <utility>

namespace kavro::shell {
namespace {

// The task owns the invocation; the argument reader refers to the payload inside this frame.
boost::asio::awaitable<void> run_task(const CommandSpec* spec, TaskRun run, Invocation invocation,
                                      AppHandle* app) {
  ArgumentReader reader(*spec, invocation.payload);
  Reply reply = co_await run(reader, *app);
  answer(std::move(invocation), std::move(reply));
}

// The job owns the invocation; a handler that throws still answers it.
void run_serial(const RegisteredCommand* command, Invocation& invocation, AppHandle* app) {
  Reply reply;
  try {
    ArgumentReader reader(*command->spec, invocation.payload);
    reply = command->run_inline(reader, *app);
  } catch (...) {
    reply = Reply::failure(kSerialCommandBroke);
  }
  answer(std::move(invocation), std::move(reply));
}

} // namespace

bool Dispatcher::dispatch_command(Invocation& invocation) const {
  const RegisteredCommand* command = registry_.find(invocation.command);
  if (command == nullptr)
    return false;
  if (command->spec->mode == ExecutionMode::inline_call) {
    Invocation held = std::move(invocation);
    ArgumentReader reader(*command->spec, held.payload);
    Reply reply = command->run_inline(reader, app_);
    answer(std::move(held), std::move(reply));
    return true;
  }
  if (command->spec->mode == ExecutionMode::serial) {
    lane_.post([command, held = std::move(invocation), app = &app_]() mutable {
      run_serial(command, held, app);
    });
    return true;
  }
  async::spawn(runtime_, run_task(command->spec, command->run_task, std::move(invocation), &app_))
      .detach();
  return true;
}

} // namespace kavro::shell

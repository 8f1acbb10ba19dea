/*
 * Runs a command to its end as a chain of coroutines. `run` spawns the child and passes it to
 * `run_child`, which races `collect` against an optional timer; `collect` drains both pipes
 * through `capture` and only then waits for the exit status. Failures travel as values in
 * `ProcessResult`, and the child is killed when a stream is refused or the time is up.
 * `run_blocking` drives the same chain on an event loop of its own.
 */
#include "core/process/run.hpp"

#include "core/process/spawn.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <exception>
#include <utility>
#include <variant>

namespace kavro::process {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// Keeps the error code but replaces the kind, so a caller can tell a failed wait from other system
// errors.
ProcessError waiting_failed(const ProcessError& error) {
  return {ProcessErrorKind::wait_failed, error.code};
}

asio::awaitable<ProcessResult<CapturedOutput>> capture(const Child& child, OutputReader& reader,
                                                       std::size_t limit, OverflowPolicy policy) {
  auto captured = co_await reader.read_all(limit, policy);
  // A refused (or unreadable) stream is not left to fill up while the child goes on writing.
  if (!captured)
    child.kill();
  co_return captured;
}

asio::awaitable<ProcessResult<Output>> collect(const Child& child, OutputReader& output,
                                               OutputReader& errors, const RunOptions& options) {
  // Both pipes are drained at the same time: read one after the other, a child blocked on the full
  // second pipe would never close the first. A refused stream is a returned value, not an
  // exception, so it does not cancel the other read.
  auto [out, err] = co_await (capture(child, output, options.stdout_limit, options.overflow) &&
                              capture(child, errors, options.stderr_limit, options.overflow));
  auto status = co_await child.async_wait();
  // Stream errors go before the status, which after a refusal would only reflect the kill in
  // `capture`.
  if (!out)
    co_return fail(out.error());
  if (!err)
    co_return fail(err.error());
  if (!status)
    co_return fail(waiting_failed(status.error()));
  co_return Output{*status, std::move(*out), std::move(*err)};
}

asio::awaitable<ProcessResult<Output>> run_child(Child& child, const RunOptions& options) {
  auto executor = co_await asio::this_coro::executor;
  child.take_stdin();
  OutputReader output(executor, child.take_stdout());
  OutputReader errors(executor, child.take_stderr());
  if (!options.timeout)
    co_return co_await collect(child, output, errors, options);

  asio::steady_timer timer(executor, *options.timeout);
  // The first side to finish cancels the other. `as_tuple` hands the timer's error code back as a
  // value, so a cancelled timer does not throw.
  auto outcome = co_await (collect(child, output, errors, options) ||
                           timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (outcome.index() == 0)
    co_return std::move(std::get<0>(outcome));
  // The timeout cancelled `collect`, not the child, so the child is killed and then waited for
  // here.
  child.kill();
  if (auto ended = co_await child.async_wait(); !ended)
    co_return fail(waiting_failed(ended.error()));
  co_return fail(ProcessError{ProcessErrorKind::timed_out});
}

} // namespace

asio::awaitable<ProcessResult<Output>> run(Command command, RunOptions options) {
  auto child = co_await async_spawn(std::move(command));
  if (!child)
    co_return fail(child.error());
  auto result = co_await run_child(*child, options);
  *child = Child(); // killed if need be, and reaped, before the result is handed back
  co_return result;
}

ProcessResult<Output> run_blocking(Command command, RunOptions options) {
  asio::io_context context;
  // This value stays when the coroutine ends with an exception, since the handler below then
  // leaves `result` alone.
  ProcessResult<Output> result = fail(ProcessError::system(EIO));
  asio::co_spawn(context, run(std::move(command), options),
                 [&result](const std::exception_ptr& error, ProcessResult<Output> output) {
                   if (!error)
                     result = std::move(output);
                 });
  // Returns once the coroutine has finished, so the handler's reference to `result` stays valid
  // throughout.
  context.run();
  return result;
}

} // namespace kavro::process

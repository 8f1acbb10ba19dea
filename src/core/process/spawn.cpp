/*
 * Passes commands to the spawner thread and brings the outcome back in one of three ways: through
 * a future the caller blocks on, through a coroutine that resumes on its own executor, or not at
 * all. The first two share `submit_spawn` and differ in what their callback does with the result.
 */
#include "core/process/spawn.hpp"

#include "core/process/detail/spawner.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <utility>

namespace kavro::process {

namespace asio = boost::asio;

ProcessResult<Child> spawn(Command command) {
  std::promise<ProcessResult<Child>> promise;
  auto future = promise.get_future();
  // The callback may hold a reference to the local promise because this function waits in `get`
  // until the value is set.
  detail::submit_spawn(std::move(command), [&promise](ProcessResult<Child> result) {
    promise.set_value(std::move(result));
  });
  return future.get();
}

asio::awaitable<ProcessResult<Child>> async_spawn(Command command) {
  auto executor = co_await asio::this_coro::executor;
  // `command` lives in the coroutine frame, which stays suspended while the initiation runs, so it
  // can be captured by reference and moved from there.
  auto initiate = [&command, executor](auto handler) {
    // Keeps the caller's executor from running out of work while the spawner thread is busy.
    auto work = asio::make_work_guard(executor);
    detail::submit_spawn(std::move(command), [handler = std::move(handler), work = std::move(work)](
                                                 ProcessResult<Child> result) mutable {
      // The handler is not called on the thread that delivers the result: it is posted to its own
      // executor, or to the caller's when it has none.
      auto target = asio::get_associated_executor(handler, work.get_executor());
      asio::post(target, [handler = std::move(handler), result = std::move(result)]() mutable {
        std::move(handler)(std::move(result));
      });
    });
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                          void(ProcessResult<Child>)>(initiate,
                                                                      asio::use_awaitable);
}

void spawn_unattended(Command command, std::chrono::milliseconds limit) noexcept {
  // The function is `noexcept`, so an exception that got out would end the program.
  try {
    detail::submit_unattended_spawn(std::move(command), limit);
  } catch (...) {
    // Whoever drops a record is never failed by what it started.
  }
}

} // namespace kavro::process

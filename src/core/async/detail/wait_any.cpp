#include "core/async/detail/wait_any.hpp"

#include "core/async/detail/task_state.hpp"
#include "core/async/detail/wait_queue.hpp"

#include <boost/asio/this_coro.hpp>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>

// Not asio's parallel_group: it emits the losers' cancellation at once, and Boost 1.81's co_spawn
// terminates the process when its coroutine is cancelled before it has started. Child tasks get
// their aborts posted to their strand, behind their start.

namespace kavro::async::detail {

namespace asio = boost::asio;

namespace {

struct FirstEnd {
  std::mutex mutex;
  bool ended = false;
  std::exception_ptr error;
  WaitQueue waiters{mutex};

  void record(std::exception_ptr failure) {
    Wakeups wakeups;
    std::lock_guard lock(mutex);
    if (ended)
      return;
    ended = true;
    error = std::move(failure);
    waiters.wake_all(0, wakeups);
  }
};

asio::awaitable<void> run_and_record(std::shared_ptr<FirstEnd> first, asio::awaitable<void> wait) {
  std::exception_ptr error;
  try {
    co_await std::move(wait);
  } catch (...) {
    error = std::current_exception();
  }
  first->record(std::move(error));
}

} // namespace

asio::awaitable<void> wait_any(asio::any_io_executor strand,
                               std::vector<asio::awaitable<void>> waits) {
  auto first = std::make_shared<FirstEnd>();
  std::vector<std::shared_ptr<TaskCore>> children;
  children.reserve(waits.size());
  for (auto& wait : waits)
    children.push_back(launch(strand, run_and_record(first, std::move(wait))));

  std::exception_ptr cancelled;
  try {
    co_await wait_until(first->waiters, [&] { return first->ended; });
  } catch (...) {
    cancelled = std::current_exception();
  }
  const bool throws = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  co_await stop_children(std::move(children));
  co_await asio::this_coro::throw_if_cancelled(throws);

  if (cancelled)
    std::rethrow_exception(cancelled);
  std::exception_ptr error;
  {
    std::lock_guard lock(first->mutex);
    error = first->error;
  }
  if (error)
    std::rethrow_exception(error);
}

} // namespace kavro::async::detail

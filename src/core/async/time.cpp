#include "core/async/time.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <span>
#include <vector>

namespace kavro::async {

namespace asio = boost::asio;

asio::awaitable<void> sleep(Clock::duration duration) {
  co_await sleep_until(Clock::now() + duration);
}

asio::awaitable<void> sleep_until(Clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_await timer.async_wait(asio::use_awaitable);
  // An abort reaches the task's strand only after the task has suspended here, and the timer may
  // have fired in between (at once for a deadline already past): its cancel then finds nothing
  // to stop. The abort has been seen on the strand by now, so honour it instead of running on.
  if (co_await asio::this_coro::throw_if_cancelled()) {
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none)
      throw boost::system::system_error(asio::error::operation_aborted);
  }
}

namespace detail {

asio::awaitable<void> end_by(std::shared_ptr<TaskCore> child,
                             std::optional<Clock::time_point> deadline) {
  std::exception_ptr cancelled;
  try {
    const ReadyCheck ended = child->end_check();
    // A wake may be spurious; only the deadline stops the wait early.
    while (child->status() == TaskStatus::running &&
           co_await wait_any_ready(std::span(&ended, 1), deadline)) {
    }
  } catch (...) {
    cancelled = std::current_exception();
  }
  if (child->status() == TaskStatus::running) {
    const bool throws = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    std::vector<std::shared_ptr<TaskCore>> running;
    running.push_back(child);
    co_await stop_children(std::move(running));
    co_await asio::this_coro::throw_if_cancelled(throws);
  }
  if (cancelled)
    std::rethrow_exception(cancelled);
  if (child->status() == TaskStatus::failed)
    std::rethrow_exception(child->failure());
}

} // namespace detail

namespace {

class SteadyTime final : public TimeSource {
public:
  Clock::time_point now() const override { return Clock::now(); }
  asio::awaitable<void> sleep_until(Clock::time_point deadline) const override {
    co_await async::sleep_until(deadline);
  }
};

} // namespace

const TimeSource& steady_time() {
  static const SteadyTime time;
  return time;
}

} // namespace kavro::async

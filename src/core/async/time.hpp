#pragma once

// Sleeping and deadlines. Durations are parameters, so tests run with milliseconds.

#include "core/async/detail/task_state.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <expected>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace kavro::async {

using Clock = std::chrono::steady_clock;

boost::asio::awaitable<void> sleep(Clock::duration duration);
boost::asio::awaitable<void> sleep_until(Clock::time_point deadline);

// Where a part that waits on a schedule reads the time and sleeps, so that a test can hand it
// time that moves only when told (ManualTime) and check the waits it asked for.
class TimeSource {
public:
  virtual ~TimeSource() = default;
  virtual Clock::time_point now() const = 0;
  virtual boost::asio::awaitable<void> sleep_until(Clock::time_point deadline) const = 0;
};

// The steady clock and its timers: what every waiting part uses unless handed another.
const TimeSource& steady_time();

// The deadline passed before the work ended.
struct TimedOut {
  friend bool operator==(TimedOut, TimedOut) = default;
};

namespace detail {

template <class T> using kept_t = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <class T>
boost::asio::awaitable<void> keep_result(std::optional<kept_t<T>>& result,
                                         boost::asio::awaitable<T> work) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(work);
    result.emplace();
  } else {
    result.emplace(co_await std::move(work));
  }
}

// Waits for `child` to end, at most until `deadline` (none: as long as it runs); past it the
// child is aborted. The child has ended when this returns, even when the caller is being
// cancelled, which it then rethrows. An exception that ended the child on its own comes out of
// the await.
boost::asio::awaitable<void> end_by(std::shared_ptr<TaskCore> child,
                                    std::optional<Clock::time_point> deadline);

} // namespace detail

// Runs `work` until it ends or `limit` has passed; then the work is cancelled and has ended when
// this returns. If the work ended with a value by the time it was stopped, the value wins over
// the deadline, so a receive racing the deadline never loses what it took. An exception from the
// work comes out of the await. The deadline is a timer of the waiting coroutine's own: work that
// ends in time costs one child task, and no exception.
template <class T>
boost::asio::awaitable<std::expected<T, TimedOut>> timeout(Clock::duration limit,
                                                           boost::asio::awaitable<T> work) {
  namespace asio = boost::asio;
  const auto deadline = Clock::now() + limit;
  std::optional<detail::kept_t<T>> result;
  co_await detail::end_by(detail::launch(asio::make_strand(co_await asio::this_coro::executor),
                                         detail::keep_result<T>(result, std::move(work))),
                          deadline);
  if (!result)
    co_return std::unexpected(TimedOut{});
  if constexpr (std::is_void_v<T>) {
    co_return std::expected<void, TimedOut>();
  } else {
    co_return std::move(*result);
  }
}

} // namespace kavro::async

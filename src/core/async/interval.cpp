#include "core/async/interval.hpp"

namespace kavro::async {

Interval::Interval(Clock::duration period, Clock::time_point start)
    : period_(period), next_(start) {}

boost::asio::awaitable<Clock::time_point> Interval::tick() {
  const Clock::time_point due = next_;
  if (Clock::now() < due)
    co_await sleep_until(due);
  next_ = due + period_;
  co_return due;
}

void Interval::reset() {
  next_ = Clock::now() + period_;
}

} // namespace kavro::async

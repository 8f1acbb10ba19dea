/*
 * Hands out due instants one period apart, sleeping only while the next one is still ahead.
 */
#include "core/async/interval.hpp"

namespace kavro::async {

Interval::Interval(Clock::duration period, Clock::time_point start, const TimeSource& time)
    : period_(period), next_(start), time_(&time) {}

boost::asio::awaitable<Clock::time_point> Interval::tick() {
  const Clock::time_point due = next_;
  if (time_->now() < due)
    co_await time_->sleep_until(due);
  // Counted from the due instant: with period 10 and 100 due, calls at 125 return 100, 110 and 120
  // at once, then wait for 130.
  next_ = due + period_;
  co_return due;
}

void Interval::reset() {
  next_ = time_->now() + period_;
}

} // namespace kavro::async

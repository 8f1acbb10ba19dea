#pragma once

// A fixed schedule of ticks: the first is due at the start, then one every period. Ticks that
// were missed (the consumer was busy) fire at once, one per call, until the schedule is caught
// up; the schedule itself never drifts.

#include "core/async/time.hpp"

#include <boost/asio/awaitable.hpp>

namespace kavro::async {

class Interval {
public:
  explicit Interval(Clock::duration period, Clock::time_point start = Clock::now(),
                    const TimeSource& time = steady_time());

  // Waits for the next tick and returns the instant it was scheduled for. Cancelling the wait
  // leaves the tick due.
  boost::asio::awaitable<Clock::time_point> tick();

  // Starts the schedule again: the next tick is one period from now.
  void reset();

  Clock::duration period() const noexcept { return period_; }

private:
  Clock::duration period_;
  Clock::time_point next_;
  const TimeSource* time_;
};

} // namespace kavro::async

#include "core/async/interval.hpp"
#include "core/async/support.hpp"

#include <vector>

namespace kavro::async {
namespace {

using namespace testing;

struct Ticks {
  std::vector<Clock::time_point> scheduled;
  Clock::duration burst_took{};
  Clock::time_point last_returned_at;
};

// Takes the first tick, stays busy for three and a half periods, then takes four more ticks.
asio::awaitable<Ticks> tick_after_a_stall(Interval& interval) {
  Ticks ticks;
  ticks.scheduled.push_back(co_await interval.tick());
  co_await sleep(interval.period() * 7 / 2);
  const auto burst_start = Clock::now();
  for (int i = 0; i < 3; ++i)
    ticks.scheduled.push_back(co_await interval.tick());
  ticks.burst_took = Clock::now() - burst_start;
  ticks.scheduled.push_back(co_await interval.tick());
  ticks.last_returned_at = Clock::now();
  co_return ticks;
}

TEST_F(AsyncTest, interval_fires_missed_ticks_at_once_and_keeps_its_schedule) {
  constexpr auto kPeriod = 20ms;
  const auto start = Clock::now();
  Interval interval(kPeriod, start);
  const Ticks ticks = run(tick_after_a_stall(interval));

  ASSERT_EQ(ticks.scheduled.size(), 5U);
  for (std::size_t i = 0; i < ticks.scheduled.size(); ++i) {
    EXPECT_EQ(ticks.scheduled[i], start + kPeriod * i) << "tick " << i;
  }
  // Ticks 1 to 3 were overdue after the stall: they come one after another without waiting.
  EXPECT_LT(ticks.burst_took, kPeriod);
  // Tick 4 was not due yet, and is not handed out early.
  EXPECT_GE(ticks.last_returned_at, start + kPeriod * 4);
}

TEST_F(AsyncTest, interval_reset_starts_the_schedule_one_period_from_now) {
  Interval interval(10ms, Clock::now() - 1s);
  interval.reset();
  const auto before = Clock::now();
  const auto scheduled = run(interval.tick());
  EXPECT_GE(scheduled, before);
  EXPECT_GE(Clock::now(), scheduled);
}

} // namespace
} // namespace kavro::async

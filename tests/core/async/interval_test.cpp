#include "core/async/interval.hpp"
#include "core/async/manual_time.hpp"
#include "core/async/task.hpp"
#include "tests/core/async/support.hpp"

#include <vector>

namespace kavro::async {
namespace {

using namespace testing;

TEST_F(AsyncTest, interval_fires_missed_ticks_at_once_and_keeps_its_schedule) {
  constexpr auto kPeriod = 20ms;
  ManualTime time(ManualTime::Sleeps::wait);
  const auto start = time.now();
  Interval interval(kPeriod, start, time);
  EXPECT_EQ(run(interval.tick()), start);

  // The consumer stays busy for three and a half periods: ticks 1 to 3 are overdue and come one
  // after another without sleeping.
  time.advance(kPeriod * 7 / 2);
  for (int i = 1; i <= 3; ++i)
    EXPECT_EQ(run(interval.tick()), start + kPeriod * i) << "tick " << i;
  EXPECT_TRUE(time.deadlines().empty());

  // Tick 4 is not due yet, and is not handed out early: it sleeps until its place in the
  // schedule, not one period from the burst.
  auto fourth = spawn(runtime, interval.tick());
  ASSERT_TRUE(eventually([&] { return time.sleeper_count() == 1; }));
  EXPECT_EQ(time.deadlines(), (std::vector{start + kPeriod * 4}));
  EXPECT_EQ(fourth.status(), TaskStatus::running);
  time.advance(kPeriod / 2);
  const auto scheduled = run(fourth.join());
  ASSERT_TRUE(scheduled);
  EXPECT_EQ(*scheduled, start + kPeriod * 4);
}

TEST_F(AsyncTest, interval_reset_starts_the_schedule_one_period_from_now) {
  constexpr auto kPeriod = 10ms;
  ManualTime time(ManualTime::Sleeps::wait);
  Interval interval(kPeriod, time.now() - 1s, time);
  time.advance(3ms);
  interval.reset();
  const auto reset_at = time.now();
  auto next = spawn(runtime, interval.tick());
  ASSERT_TRUE(eventually([&] { return time.sleeper_count() == 1; }));
  EXPECT_EQ(time.deadlines(), (std::vector{reset_at + kPeriod}));
  time.advance(kPeriod);
  const auto scheduled = run(next.join());
  ASSERT_TRUE(scheduled);
  EXPECT_EQ(*scheduled, reset_at + kPeriod);
}

} // namespace
} // namespace kavro::async

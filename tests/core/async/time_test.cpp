#include "core/async/mpsc.hpp"
#include "core/async/task.hpp"
#include "core/async/time.hpp"
#include "tests/core/async/support.hpp"

#include <functional>
#include <random>
#include <stdexcept>
#include <vector>

namespace kavro::async {
namespace {

using namespace testing;

asio::awaitable<int> seven() {
  co_await yield();
  co_return 7;
}

asio::awaitable<int> never_ends() {
  co_await sleep(kHang * 2);
  co_return 0;
}

TEST_F(AsyncTest, timeout_gives_the_result_of_work_that_ends_in_time) {
  EXPECT_EQ(run(timeout(kHang, seven())), 7);
}

TEST_F(AsyncTest, timeout_stops_work_that_overruns) {
  const auto started = Clock::now();
  EXPECT_EQ(run(timeout(5ms, never_ends())), std::unexpected(TimedOut{}));
  EXPECT_LT(Clock::now() - started, kHang);
}

asio::awaitable<void> fails() {
  co_await yield();
  throw std::runtime_error("broken");
}

TEST_F(AsyncTest, timeout_passes_on_what_the_work_throws) {
  EXPECT_THROW(run(timeout(kHang, fails())), std::runtime_error);
}

// Work that outlives its deadline and, once stopped, ends in its own way.
asio::awaitable<int> overrun_then(std::function<int()> on_stop) {
  try {
    co_await sleep(kHang * 2);
  } catch (const boost::system::system_error&) {
    co_return on_stop();
  }
  co_return 0;
}

TEST_F(AsyncTest, timeout_of_work_stopped_at_its_deadline) {
  struct Case {
    const char* name;
    std::function<int()> on_stop;
    std::expected<int, TimedOut> expected;
  };
  const std::vector<Case> cases = {
      // What the work produced by the time it was stopped wins over the deadline.
      {"a value after the stop", [] { return 9; }, 9},
      // A failure caused by the stop is the deadline's, not the work's.
      {"a throw after the stop", []() -> int { throw std::runtime_error("stopped"); },
       std::unexpected(TimedOut{})},
  };
  for (const auto& c : cases)
    EXPECT_EQ(run(timeout(5ms, overrun_then(c.on_stop))), c.expected) << c.name;
}

asio::awaitable<void> wait_within_hang(StoppableSleep& work) {
  (void)co_await timeout(kHang, sleep_until_stopped(work));
}

TEST_F(AsyncTest, aborting_a_timeout_stops_its_work_first) {
  StoppableSleep work;
  auto waiting = spawn(runtime, wait_within_hang(work));
  ASSERT_TRUE(eventually([&] { return work.started.load(); }));
  waiting.abort();
  EXPECT_EQ(run(waiting.join()).error().message, kTaskAborted);
  EXPECT_TRUE(work.stopped);
}

asio::awaitable<std::vector<int>> receive_with_deadlines(mpsc::Receiver<int>& receiver) {
  std::minstd_rand random(2);
  std::vector<int> received;
  for (;;) {
    auto outcome = co_await timeout(std::chrono::microseconds(random() % 200), receiver.recv());
    if (!outcome)
      continue; // the deadline won this round
    if (!*outcome)
      co_return received;
    received.push_back(**outcome);
  }
}

asio::awaitable<int> at_once() {
  co_return 1;
}

asio::awaitable<int> many_timeouts_of_work_that_ends_at_once(int rounds) {
  int ended = 0;
  for (int round = 0; round < rounds; ++round) {
    auto result = co_await timeout(kHang, at_once());
    if (result)
      ended += *result;
  }
  co_return ended;
}

// Work that ends at once on another thread wakes the timeout while it may still be setting its
// deadline timer, and resumes it there: the round ends under the setting. Every round still
// ends with the work's value, and no timer is left to the ended rounds.
TEST_F(AsyncTest, a_timeout_woken_while_it_still_sets_its_deadline_runs_on_unharmed) {
  constexpr int kRounds = 20000;
  EXPECT_EQ(run_unstranded(many_timeouts_of_work_that_ends_at_once(kRounds)), kRounds);
}

TEST_F(AsyncTest, receive_racing_its_deadline_loses_no_value) {
  constexpr int kCount = 2000;
  auto [sender, receiver] = mpsc::unbounded_channel<int>();
  spawn(runtime, send_slowly(std::move(sender), kCount, 1));
  const auto received = run(receive_with_deadlines(receiver));
  ASSERT_EQ(received.size(), static_cast<std::size_t>(kCount));
  for (int value = 0; value < kCount; ++value)
    ASSERT_EQ(received[value], value);
}

} // namespace
} // namespace kavro::async

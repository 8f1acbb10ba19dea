/*
 * Checks that a stop request ends a coroutine waiting on a token, whether it comes before, during
 * or after the start of the wait. Most tests race a token against a second branch in a select and
 * read the winner from the index. A lost stop shows up as a hang: the sleeping branch lasts twice
 * kHang, while run gives up after kHang and aborts the program.
 */
#include "core/async/select.hpp"
#include "core/async/stop.hpp"
#include "core/async/task.hpp"
#include "core/async/time.hpp"
#include "tests/core/async/support.hpp"

#include <boost/asio/post.hpp>
#include <vector>

namespace kavro::async {
namespace {

using namespace testing;

// Returns 0 when the token wins and 1 when the sleep does.
asio::awaitable<std::size_t> stop_or_sleep(StopToken token, StoppableSleep& work) {
  auto won = co_await select(token, sleep_until_stopped(work));
  co_return won.index();
}

TEST_F(AsyncTest, a_stop_wakes_the_waiting_work_and_ends_its_other_branch) {
  StopSource source;
  StoppableSleep work;
  auto waiting = spawn(runtime, stop_or_sleep(source.token(), work));
  // Without this wait the request could come before the select began, which is the next test's
  // case.
  ASSERT_TRUE(eventually([&] { return work.started.load(); }));
  EXPECT_TRUE(source.request_stop());
  // The sleep is far beyond the test's own limit: only the stop can have ended the select.
  EXPECT_EQ(run(waiting.join()).value(), 0U);
  EXPECT_TRUE(work.stopped);
  EXPECT_FALSE(source.request_stop()) << "requested once, and it stays requested";
  EXPECT_TRUE(source.token().stop_requested());
}

TEST_F(AsyncTest, a_stop_requested_before_the_wait_ends_it_at_once) {
  StopSource source;
  source.request_stop();
  StoppableSleep work;
  EXPECT_EQ(run(stop_or_sleep(source.token(), work)), 0U);
  StopToken token = source.token();
  run(token.stopped());
}

// Gives back value if the second branch wins, or -1 if the token does, so callers should pass
// something other than -1.
asio::awaitable<int> value_or_stop(StopToken token, int value) {
  auto won = co_await select(token, [](int v) -> asio::awaitable<int> { co_return v; }(value));
  co_return won.index() == 1 ? std::get<1>(won) : -1;
}

TEST_F(AsyncTest, a_token_of_no_source_never_stops) {
  const StopToken never;
  EXPECT_FALSE(never.stop_requested());
  EXPECT_EQ(run(value_or_stop(never, 7)), 7);
}

asio::awaitable<void> wait_stopped(StopToken token) {
  co_await token.stopped();
}

TEST_F(AsyncTest, one_stop_wakes_every_holder_of_its_tokens) {
  StopSource source;
  const StopSource same = source;
  std::vector<Task<void>> waiting;
  for (int i = 0; i < 8; ++i)
    waiting.push_back(spawn(runtime, wait_stopped(source.token())));
  EXPECT_FALSE(same.token().stop_requested());
  EXPECT_TRUE(same == source);
  // The request goes through a copy of a copy, yet source and the tokens taken from it earlier
  // must see it.
  StopSource copy = same;
  copy.request_stop();
  for (auto& task : waiting)
    EXPECT_TRUE(run(task.join()));
  EXPECT_TRUE(source.stop_requested());
  EXPECT_FALSE(StopSource() == source);
}

// The request comes from another thread while the select is starting to wait: whether the select
// sees it at its first look or is woken, it must end.
TEST_F(AsyncTest, a_stop_racing_the_start_of_a_wait_is_never_lost) {
  for (int round = 0; round < 300; ++round) {
    StopSource source;
    StoppableSleep work;
    auto waiting = spawn(runtime, stop_or_sleep(source.token(), work));
    // Even rounds give the task a head start towards its wait; odd rounds post the request
    // straight after the spawn.
    if (round % 2 == 0)
      run(yield());
    // The handler owns a copy of the source, so it does not refer to this round's local.
    asio::post(runtime.executor(), [source]() mutable { source.request_stop(); });
    ASSERT_EQ(run(waiting.join()).value(), 0U) << "round " << round;
  }
}

} // namespace
} // namespace kavro::async

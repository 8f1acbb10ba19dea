#include "core/async/broadcast.hpp"
#include "core/async/mpsc.hpp"
#include "core/async/oneshot.hpp"
#include "core/async/select.hpp"
#include "core/async/task.hpp"
#include "core/async/time.hpp"
#include "core/async/watch.hpp"
#include "tests/core/async/support.hpp"

#include <array>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <optional>
#include <random>
#include <variant>
#include <vector>

namespace kavro::async {
namespace {

using namespace testing;

asio::awaitable<std::array<int, 2>> count_winners(mpsc::Receiver<int>& a, mpsc::Receiver<int>& b,
                                                  int rounds) {
  std::array<int, 2> wins{0, 0};
  for (int round = 0; round < rounds; ++round) {
    auto won = co_await select(a, b);
    ++wins[won.index()];
  }
  co_return wins;
}

TEST_F(AsyncTest, select_picks_each_of_two_ready_branches_over_many_rounds) {
  constexpr int kRounds = 1000;
  auto [to_a, a] = mpsc::unbounded_channel<int>();
  auto [to_b, b] = mpsc::unbounded_channel<int>();
  for (int i = 0; i < kRounds; ++i) {
    to_a.send(i);
    to_b.send(i);
  }
  const auto wins = run(count_winners(a, b, kRounds));
  EXPECT_GT(wins[0], kRounds / 4);
  EXPECT_GT(wins[1], kRounds / 4);
  // The losers kept their values.
  EXPECT_EQ(a.size() + b.size(), static_cast<std::size_t>(kRounds));
}

asio::awaitable<std::size_t> first_of_receive_and_sleep(mpsc::Receiver<int>& receiver,
                                                        StoppableSleep& branch) {
  auto won = co_await select(receiver, sleep_until_stopped(branch));
  co_return won.index();
}

TEST_F(AsyncTest, select_cancels_a_losing_awaitable_before_it_returns) {
  auto [sender, receiver] = mpsc::unbounded_channel<int>();
  StoppableSleep branch;
  auto selecting = spawn(runtime, first_of_receive_and_sleep(receiver, branch));
  // The value arrives while the select waits, not before it began.
  ASSERT_TRUE(eventually([&] { return branch.started.load(); }));
  sender.send(1);
  EXPECT_EQ(run(selecting.join()).value(), 0U);
  EXPECT_TRUE(branch.stopped);
}

asio::awaitable<std::size_t> select_over_every_kind(mpsc::Receiver<int>& queue,
                                                    oneshot::Receiver<int>& once,
                                                    broadcast::Receiver<int>& fanout,
                                                    watch::Receiver<int>& latest) {
  auto won = co_await select(queue, once, fanout, latest, sleep(kHang * 2));
  co_return won.index();
}

TEST_F(AsyncTest, select_takes_every_kind_of_receiver) {
  auto [queue_in, queue] = mpsc::channel<int>(1);
  auto [once_in, once] = oneshot::channel<int>();
  auto [fanout_in, fanout] = broadcast::channel<int>(1);
  auto [latest_in, latest] = watch::channel<int>(0);
  struct Case {
    std::size_t branch;
    std::function<void()> make_ready;
  };
  // The oneshot comes last: once used, it stays ready (sender dropped).
  const std::vector<Case> cases = {
      {0, [&] { (void)queue_in.try_send(1); }},
      {2, [&] { fanout_in.send(1); }},
      {3, [&] { latest_in.send(1); }},
      {1, [&] { once_in.send(1); }},
  };
  for (const auto& test_case : cases) {
    auto selecting = spawn(runtime, select_over_every_kind(queue, once, fanout, latest));
    run(yield());
    test_case.make_ready();
    EXPECT_EQ(run(selecting.join()).value(), test_case.branch);
  }
}

asio::awaitable<std::vector<int>> receive_against_timers(mpsc::Receiver<int>& receiver) {
  std::minstd_rand random(4);
  std::vector<int> received;
  for (;;) {
    auto won = co_await select(receiver, sleep(std::chrono::microseconds(random() % 200)));
    if (won.index() == 1)
      continue;
    auto value = std::get<0>(won);
    if (!value)
      co_return received;
    received.push_back(*value);
  }
}

TEST_F(AsyncTest, select_losing_to_a_timer_loses_no_value) {
  constexpr int kCount = 2000;
  auto [sender, receiver] = mpsc::unbounded_channel<int>();
  spawn(runtime, send_slowly(std::move(sender), kCount, 3));
  const auto received = run(receive_against_timers(receiver));
  ASSERT_EQ(received.size(), static_cast<std::size_t>(kCount));
  for (int value = 0; value < kCount; ++value)
    ASSERT_EQ(received[value], value);
}

asio::awaitable<void> select_two_sleeps(StoppableSleep& first, StoppableSleep& second) {
  co_await select(sleep_until_stopped(first), sleep_until_stopped(second));
}

TEST_F(AsyncTest, aborting_a_task_in_select_stops_every_branch) {
  StoppableSleep first, second;
  auto selecting = spawn(runtime, select_two_sleeps(first, second));
  ASSERT_TRUE(eventually([&] { return first.started && second.started; }));
  selecting.abort();
  EXPECT_EQ(run(selecting.join()).error().message, kTaskAborted);
  EXPECT_TRUE(first.stopped);
  EXPECT_TRUE(second.stopped);
}

asio::awaitable<std::array<std::vector<int>, 2>> drain_both(mpsc::Receiver<int>& a,
                                                            mpsc::Receiver<int>& b) {
  std::array<std::vector<int>, 2> received;
  std::array<bool, 2> open{true, true};
  while (open[0] || open[1]) {
    std::optional<int> value;
    std::size_t from = 0;
    if (open[0] && open[1]) {
      auto won = co_await select(a, b);
      from = won.index();
      value = from == 0 ? std::get<0>(won) : std::get<1>(won);
    } else {
      from = open[0] ? 0 : 1;
      value = co_await (from == 0 ? a : b).recv();
    }
    if (!value)
      open[from] = false;
    else
      received[from].push_back(*value);
  }
  co_return received;
}

// The select waits on both channels at once: a value that lands between its look and its wait,
// on either channel, must still wake it.
TEST_F(AsyncTest, select_over_channels_fed_from_other_threads_misses_no_wake) {
  constexpr int kCount = 2000;
  auto [to_a, a] = mpsc::unbounded_channel<int>();
  auto [to_b, b] = mpsc::unbounded_channel<int>();
  spawn(runtime, send_slowly(std::move(to_a), kCount, 5));
  spawn(runtime, send_slowly(std::move(to_b), kCount, 6));
  const auto received = run(drain_both(a, b));
  for (const auto& values : received) {
    ASSERT_EQ(values.size(), static_cast<std::size_t>(kCount));
    for (int value = 0; value < kCount; ++value)
      ASSERT_EQ(values[value], value);
  }
}

asio::awaitable<void> select_two_channels_and_a_sleep(mpsc::Receiver<int>& a,
                                                      mpsc::Receiver<int>& b,
                                                      StoppableSleep& branch) {
  co_await select(a, b, sleep_until_stopped(branch));
}

// Receives from the first of eight channels until it closes; the other seven never get a value.
asio::awaitable<std::vector<int>> drain_the_first_of_eight(std::array<mpsc::Receiver<int>, 8>& r) {
  std::vector<int> received;
  for (;;) {
    auto won = co_await select(r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7]);
    EXPECT_EQ(won.index(), 0u);
    auto value = std::get<0>(won);
    if (!value)
      co_return received;
    received.push_back(*value);
  }
}

// A value sent from another thread can wake the select while it still arms its waits on the
// other channels, and resume it there at once: the select's round then ends under the arming.
// Every value still arrives, in order, and nothing the round kept is touched after it ended.
TEST_F(AsyncTest, a_select_woken_while_it_still_arms_its_waits_runs_on_unharmed) {
  constexpr int kCount = 20000;
  std::array<mpsc::Receiver<int>, 8> receivers;
  std::vector<mpsc::UnboundedSender<int>> idle;
  std::optional<mpsc::UnboundedSender<int>> fed;
  for (auto& receiver : receivers) {
    auto [sender, made] = mpsc::unbounded_channel<int>();
    receiver = std::move(made);
    if (fed)
      idle.push_back(std::move(sender));
    else
      fed.emplace(std::move(sender));
  }
  spawn(runtime, send_slowly(std::move(*fed), kCount, 7));
  fed.reset();
  const auto received = run_unstranded(drain_the_first_of_eight(receivers));
  ASSERT_EQ(received.size(), static_cast<std::size_t>(kCount));
  for (int value = 0; value < kCount; ++value)
    ASSERT_EQ(received[value], value);
}

// An aborted select leaves no waiter behind in the channels it waited on: they are sent to and
// received from afterwards as if it had never been.
TEST_F(AsyncTest, aborting_a_select_leaves_its_channels_as_they_were) {
  auto [to_a, a] = mpsc::unbounded_channel<int>();
  auto [to_b, b] = mpsc::unbounded_channel<int>();
  StoppableSleep branch;
  auto selecting = spawn(runtime, select_two_channels_and_a_sleep(a, b, branch));
  // The child branch starts once the select has suspended in its wait.
  ASSERT_TRUE(eventually([&] { return branch.started.load(); }));
  selecting.abort();
  EXPECT_EQ(run(selecting.join()).error().message, kTaskAborted);
  EXPECT_TRUE(branch.stopped);
  to_a.send(1);
  to_b.send(2);
  EXPECT_EQ(run(a.recv()), 1);
  EXPECT_EQ(run(b.recv()), 2);
}

// A select of channels alone, suspended on eight of them (more than its waits keep in place),
// is woken by whichever gets a value, takes that value and leaves the others waiting for their
// next reader. It runs on a context driven by hand, so that it has surely suspended first.
class SelectOfEight : public ::testing::TestWithParam<std::size_t> {};

TEST_P(SelectOfEight, is_woken_by_the_one_channel_that_gets_a_value) {
  const std::size_t fed = GetParam();
  asio::io_context context;
  std::array<mpsc::Receiver<int>, 8> r;
  std::vector<mpsc::UnboundedSender<int>> senders;
  for (auto& receiver : r) {
    auto [sender, made] = mpsc::unbounded_channel<int>();
    receiver = std::move(made);
    senders.push_back(std::move(sender));
  }
  std::optional<std::size_t> won;
  std::optional<int> value;
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        auto chosen = co_await select(r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7]);
        won = chosen.index();
        std::visit(
            [&](auto& received) {
              if (received)
                value = *received;
            },
            chosen);
      },
      asio::detached);
  context.poll();
  ASSERT_FALSE(won) << "the select did not suspend";
  senders[fed].send(static_cast<int>(fed) + 100);
  context.restart();
  context.poll();
  ASSERT_EQ(won, fed);
  EXPECT_EQ(value, static_cast<int>(fed) + 100);
  for (std::size_t other = 0; other < senders.size(); ++other) {
    senders[other].send(static_cast<int>(other));
    EXPECT_EQ(r[other].try_recv(), static_cast<int>(other)) << "channel " << other;
  }
}

INSTANTIATE_TEST_SUITE_P(EachChannel, SelectOfEight, ::testing::Range<std::size_t>(0, 8));

} // namespace
} // namespace kavro::async

#include "core/async/mpsc.hpp"
#include "core/async/oneshot.hpp"
#include "core/async/task.hpp"
#include "core/async/time.hpp"
#include "tests/core/async/support.hpp"

#include <atomic>
#include <stdexcept>
#include <string>

namespace kavro::async {
namespace {

using namespace testing;

asio::awaitable<int> answer() {
  co_return 42;
}

TEST_F(AsyncTest, join_hands_out_the_value_once) {
  auto task = spawn(runtime, answer());
  auto first = run(task.join());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, 42);
  EXPECT_EQ(task.status(), TaskStatus::finished);

  task.abort(); // after the end: changes nothing
  EXPECT_EQ(task.status(), TaskStatus::finished);
  auto second = run(task.join());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message, kTaskResultTaken);
}

asio::awaitable<void> sleep_long() {
  co_await sleep(kHang * 2);
}

TEST_F(AsyncTest, abort_cancels_the_await_in_progress) {
  auto task = spawn(runtime, sleep_long());
  task.abort();
  auto joined = run(task.join());
  ASSERT_FALSE(joined.has_value());
  EXPECT_EQ(joined.error().message, kTaskAborted);
  EXPECT_EQ(task.status(), TaskStatus::aborted);
}

struct Progress {
  std::atomic<bool> started{false};
  std::atomic<bool> go{false};
  std::atomic<bool> ran_after_abort{false};
  std::atomic<bool> passed_await{false};
};

asio::awaitable<void> busy_then_await(Progress& progress, Clock::duration pause) {
  progress.started = true;
  while (!progress.go)
    std::this_thread::yield(); // no await here: abort cannot stop this part
  progress.ran_after_abort = true;
  co_await sleep(pause);
  progress.passed_await = true;
}

// The abort reaches the task's strand only once the task suspends, so the timer may already
// have fired by then (at once for a zero pause, on a busy machine for a short one): the await
// must still end with the abort rather than let the task run on.
TEST_F(AsyncTest, abort_takes_effect_at_the_next_await) {
  for (const auto pause : {Clock::duration(1ms), Clock::duration::zero()}) {
    for (int round = 0; round < 50; ++round) {
      SCOPED_TRACE(::testing::Message() << "pause " << pause.count() << " round " << round);
      Progress progress;
      auto task = spawn(runtime, busy_then_await(progress, pause));
      ASSERT_TRUE(eventually([&] { return progress.started.load(); }));
      task.abort();
      progress.go = true;
      auto joined = run(task.join());
      ASSERT_FALSE(joined.has_value());
      EXPECT_EQ(joined.error().message, kTaskAborted);
      EXPECT_TRUE(progress.ran_after_abort);
      EXPECT_FALSE(progress.passed_await);
    }
  }
}

asio::awaitable<void> relay(oneshot::Receiver<int> input, mpsc::UnboundedSender<int> output) {
  auto value = co_await input.recv();
  if (value)
    output.send(*value + 1);
}

TEST_F(AsyncTest, dropping_the_handle_lets_the_task_run_on) {
  auto [input, input_rx] = oneshot::channel<int>();
  auto [output, output_rx] = mpsc::unbounded_channel<int>();
  { auto task = spawn(runtime, relay(std::move(input_rx), std::move(output))); }
  input.send(1);
  EXPECT_EQ(run(output_rx.recv()), std::optional<int>(2));
}

asio::awaitable<void> hold_until_aborted(mpsc::UnboundedSender<int> held) {
  co_await sleep(kHang * 2);
  held.send(0);
}

TEST_F(AsyncTest, abort_on_drop_aborts_the_task_and_frees_what_it_held) {
  auto [held, held_rx] = mpsc::unbounded_channel<int>();
  Task<void> observed;
  {
    AbortOnDrop<void> owner = spawn(runtime, hold_until_aborted(std::move(held)));
    observed = owner.task();
  }
  // The task's frame held the only sender: the channel closes once the task is gone.
  EXPECT_EQ(run(held_rx.recv()), std::nullopt);
  EXPECT_EQ(run(observed.join()).error().message, kTaskAborted);
  EXPECT_EQ(observed.status(), TaskStatus::aborted);
}

asio::awaitable<int> throws_runtime_error() {
  co_await yield();
  throw std::runtime_error("disk on fire");
}

TEST_F(AsyncTest, failed_task_reports_the_exception_text) {
  auto task = spawn(runtime, throws_runtime_error());
  auto joined = run(task.join());
  ASSERT_FALSE(joined.has_value());
  EXPECT_EQ(joined.error().message, std::string(kTaskFailed) + "disk on fire");
  EXPECT_EQ(task.status(), TaskStatus::failed);
}

// Where run_on's work ran, and where its waiter went on.
struct Hop {
  bool work_on_home = false;
  bool waiter_back_on_its_runtime = false;
  int value = 0;
};

asio::awaitable<int> home_value(Runtime& home, bool& on_home) {
  on_home = home.executor().running_in_this_thread();
  co_await yield();
  co_return 7;
}

asio::awaitable<Hop> hop_to(Runtime& home, Runtime& own) {
  Hop hop;
  hop.value = co_await run_on(home, home_value(home, hop.work_on_home));
  hop.waiter_back_on_its_runtime = own.executor().running_in_this_thread();
  co_return hop;
}

TEST_F(AsyncTest, run_on_carries_the_work_out_on_its_home_and_gives_back_the_value) {
  Runtime home({.threads = 1, .thread_name = "kavro-home"});
  const auto hop = run(hop_to(home, runtime));
  EXPECT_TRUE(hop.work_on_home);
  EXPECT_TRUE(hop.waiter_back_on_its_runtime);
  EXPECT_EQ(hop.value, 7);
  // Already at home, it runs in place.
  const auto in_place = block_on(home, hop_to(home, home));
  EXPECT_TRUE(in_place.work_on_home);
  EXPECT_EQ(in_place.value, 7);

  auto failing = spawn(runtime, run_on(home, throws_runtime_error()));
  EXPECT_EQ(run(failing.join()).error().message, std::string(kTaskFailed) + "disk on fire");

  // A home that has stopped has no thread to run the work: the waiter hears so at once.
  home.shutdown();
  auto late = spawn(runtime, run_on(home, answer()));
  EXPECT_FALSE(run(late.join()).has_value());
}

asio::awaitable<void> wait_on_home(Runtime& home, StoppableSleep& work) {
  co_await run_on(home, sleep_until_stopped(work));
}

TEST_F(AsyncTest, run_on_ends_its_work_before_a_stopped_waiter_or_a_stopped_home_goes_on) {
  struct Case {
    std::string name;
    bool stop_home;
  };
  for (const auto& c :
       std::vector<Case>{{"the waiter is aborted", false}, {"the home shuts down", true}}) {
    SCOPED_TRACE(c.name);
    Runtime home({.threads = 1, .thread_name = "kavro-home"});
    StoppableSleep work;
    auto waiter = spawn(runtime, wait_on_home(home, work));
    ASSERT_TRUE(eventually([&] { return work.started.load(); }));
    if (c.stop_home)
      home.shutdown();
    else
      waiter.abort();
    const auto joined = run(waiter.join());
    EXPECT_FALSE(joined.has_value());
    // The work may use the waiter's frame: it has ended by the time the waiter has.
    EXPECT_TRUE(work.stopped);
    EXPECT_EQ(waiter.status(), c.stop_home ? TaskStatus::failed : TaskStatus::aborted);
  }
}

} // namespace
} // namespace kavro::async

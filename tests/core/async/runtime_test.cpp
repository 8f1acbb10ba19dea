#include "core/async/mpsc.hpp"
#include "core/async/runtime.hpp"
#include "core/async/runtime_stop.hpp"
#include "core/async/task.hpp"
#include "core/async/time.hpp"
#include "tests/core/async/support.hpp"
#include "tests/support/thread_gate.hpp"

#include <atomic>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kavro::async {
namespace {

using namespace testing;

struct Placement {
  bool fn_on_runtime = true;
  bool resumed_on_runtime = false;
  int result = 0;
};

asio::awaitable<Placement> place_blocking_call(Runtime& runtime) {
  Placement placement;
  placement.result = co_await run_blocking([&] {
    placement.fn_on_runtime = runtime.executor().running_in_this_thread();
    return 7;
  });
  placement.resumed_on_runtime = runtime.executor().running_in_this_thread();
  co_return placement;
}

TEST_F(AsyncTest, run_blocking_runs_on_the_pool_and_resumes_on_the_runtime) {
  const Placement placement = run(place_blocking_call(runtime));
  EXPECT_EQ(placement.result, 7);
  EXPECT_FALSE(placement.fn_on_runtime);
  EXPECT_TRUE(placement.resumed_on_runtime);
}

asio::awaitable<bool> runtime_of_current_is(Runtime* expected) {
  co_return &Runtime::of(co_await asio::this_coro::executor) == expected;
}

TEST_F(AsyncTest, of_finds_the_runtime_a_coroutine_runs_on) {
  EXPECT_TRUE(run(runtime_of_current_is(&runtime)));
  asio::io_context foreign;
  EXPECT_EQ(&Runtime::of(foreign.get_executor()), &default_runtime());
}

asio::awaitable<void> wait_forever(mpsc::Receiver<int> never) {
  co_await never.recv();
}

TEST(Runtime, shutdown_aborts_the_tasks_and_joins_the_threads) {
  Runtime runtime(RuntimeOptions{.threads = 3, .blocking_threads = 1});
  EXPECT_EQ(runtime.thread_count(), 3U);
  auto [keep_open, never] = mpsc::channel<int>(1);
  auto waiting = spawn(runtime, wait_forever(std::move(never)));

  const auto started = Clock::now();
  runtime.shutdown(kHang);
  EXPECT_LT(Clock::now() - started, kHang); // ended by the abort, not by the grace period
  EXPECT_EQ(waiting.status(), TaskStatus::aborted);
  EXPECT_TRUE(keep_open.is_closed()); // the task's frame, and its receiver, are gone
  runtime.shutdown();                 // again: nothing
}

// A helper a task relies on, such as a relay whose end makes it give up.
asio::awaitable<void> help_until_stopped(mpsc::Sender<int> alive, mpsc::Receiver<int> never,
                                         std::shared_ptr<std::atomic<int>> started) {
  ++*started;
  co_await never.recv();
}

// Gives up once its helper has gone: only a stop of them both explains that.
asio::awaitable<void> rely_on_helper(mpsc::Receiver<int> helper,
                                     std::shared_ptr<std::atomic<int>> started) {
  ++*started;
  (void)co_await helper.recv();
  throw boost::system::system_error(asio::error::operation_aborted);
}

// The shutdown aborts the tasks of a runtime while its threads run on. A task that sees another
// one's abort (its helper's end) before the shutdown has reached it ends with the shutdown all
// the same: it is aborted, never failed, whichever of the two the shutdown names first.
TEST(Runtime, a_task_that_ends_with_its_helper_at_shutdown_is_aborted_not_failed) {
  Runtime runtime(RuntimeOptions{.threads = 1, .blocking_threads = 1});
  // Many of them, so that the shutdown takes a while to name them all while the thread runs.
  constexpr int kPairs = 5000;
  auto started = std::make_shared<std::atomic<int>>(0);
  std::vector<Task<void>> relying;
  std::vector<mpsc::Sender<int>> keep_open;
  for (int pair = 0; pair < kPairs; ++pair) {
    auto [alive, helper] = mpsc::channel<int>(1);
    auto [open, never] = mpsc::channel<int>(1);
    keep_open.push_back(std::move(open));
    relying.push_back(spawn(runtime, rely_on_helper(std::move(helper), started)));
    spawn(runtime, help_until_stopped(std::move(alive), std::move(never), started)).detach();
  }
  ASSERT_TRUE(eventually([&] { return started->load() == 2 * kPairs; }));

  EXPECT_TRUE(runtime.shutdown(kHang));
  int aborted = 0;
  int failed = 0;
  for (const auto& task : relying) {
    aborted += task.status() == TaskStatus::aborted ? 1 : 0;
    failed += task.status() == TaskStatus::failed ? 1 : 0;
  }
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(aborted, kPairs);
}

TEST(SingleThreadRuntimes, each_is_one_named_thread_of_its_own_and_shutdown_aborts_their_tasks) {
  SingleThreadRuntimes runtimes(3, "single-probe");
  ASSERT_EQ(runtimes.size(), 3U);
  std::set<std::thread::id> threads;
  std::vector<Task<void>> waiting;
  std::vector<mpsc::Sender<int>> keep_open;
  for (std::size_t i = 0; i < runtimes.size(); ++i) {
    Runtime& runtime = runtimes.at(i);
    EXPECT_EQ(runtime.thread_count(), 1U);
    // Every task of the runtime runs on its one thread, whichever strand it has.
    for (int task = 0; task < 3; ++task) {
      const Where where = block_on(runtime, where_this_runs());
      EXPECT_EQ(where.name, "single-probe");
      threads.insert(where.id);
    }
    auto [open, never] = mpsc::channel<int>(1);
    keep_open.push_back(std::move(open));
    waiting.push_back(spawn(runtime, wait_forever(std::move(never))));
  }
  EXPECT_EQ(threads.size(), runtimes.size());

  EXPECT_TRUE(runtimes.shutdown(kHang));
  for (const auto& task : waiting)
    EXPECT_EQ(task.status(), TaskStatus::aborted);
  for (const auto& open : keep_open)
    EXPECT_TRUE(open.is_closed());
}

// Tasks that ignore their abort: each holds the thread it runs on until the test lets them go, as
// a blocking call on a capture thread would.
class HeldThreads {
public:
  asio::awaitable<void> hold() {
    gate_.pass();
    ++let_go_;
    co_return;
  }
  bool all_held(int count) { return gate_.wait_arrived(count, kHang); }
  int let_go() const { return let_go_; }
  void release() { gate_.open(); }

private:
  kavro::testing::ThreadGate gate_;
  std::atomic<int> let_go_{0};
};

// The end of a program whose capture threads are each stuck in a task: the shutdown stops them
// all within its one bound, answers that they did not end and leaves them to their tasks; they
// are joined when the set goes, once the tasks have let them go.
TEST(SingleThreadRuntimes, shutdown_ends_within_its_bound_and_leaves_threads_stuck_in_a_task) {
  constexpr int kThreads = 8;
  HeldThreads held;
  std::optional<bool> answer;
  int let_go_when_answered = -1;
  {
    SingleThreadRuntimes runtimes(kThreads, "single-stuck");
    std::vector<Task<void>> stuck;
    for (int i = 0; i < kThreads; ++i)
      stuck.push_back(spawn(runtimes.at(static_cast<std::size_t>(i)), held.hold()));
    ASSERT_TRUE(held.all_held(kThreads));

    auto stopped = std::async(std::launch::async, [&] { return runtimes.shutdown(50ms); });
    const bool returned = stopped.wait_for(kHang) == std::future_status::ready;
    let_go_when_answered = held.let_go();
    held.release();
    answer = stopped.get();
    EXPECT_TRUE(returned) << "the shutdown waited for the stuck threads";
  }
  EXPECT_EQ(answer, std::optional<bool>(false)) << "it answered that the stuck threads ended";
  EXPECT_EQ(let_go_when_answered, 0) << "it answered only once a task let its thread go";
  EXPECT_EQ(held.let_go(), kThreads) << "the set went before its threads ended";
}

// Waits until aborted, then unwinds as a task that hands its last state to a writer does: it
// awaits once more (work on the blocking pool) and only then says it has unwound.
asio::awaitable<void> unwind_after_abort(std::shared_ptr<std::atomic<bool>> started,
                                         std::shared_ptr<std::atomic<bool>> unwound) {
  started->store(true);
  try {
    co_await sleep(kHang * 2);
  } catch (...) {
  }
  co_await asio::this_coro::throw_if_cancelled(false);
  co_await run_blocking([] {});
  unwound->store(true);
}

// The end of a program with a task stuck on one capture thread and another on one of the shared
// runtime's threads: the shared runtime's tasks are still aborted while its threads run, so a task
// that awaits once more as it unwinds gets to its end; and the whole end keeps its one bound. Had
// each runtime the whole bound of its own, the shared one would wait out its own share after the
// capture thread's, and its stuck thread to a bound counted from then: at least half as long again.
TEST(StopDefaultRuntimeDeathTest, a_stuck_capture_thread_costs_the_shared_runtime_no_unwinding) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto child = [] {
    constexpr auto kBound = 2000ms;
    // Never freed: the stuck threads hold on to it until the process ends.
    auto* held = new HeldThreads;
    spawn(single_thread_runtimes().at(0), held->hold()).detach();
    spawn(default_runtime(), held->hold()).detach();
    auto started = std::make_shared<std::atomic<bool>>(false);
    auto unwound = std::make_shared<std::atomic<bool>>(false);
    spawn(default_runtime(), unwind_after_abort(started, unwound)).detach();
    if (!held->all_held(2) || !eventually([&] { return started->load(); })) {
      std::fputs("the tasks did not start\n", stderr);
      std::_Exit(2);
    }

    const auto begun = Clock::now();
    static_cast<void>(stop_default_runtime(kBound));
    const auto took = Clock::now() - begun;
    int status = 0;
    if (!unwound->load()) {
      std::fputs("the shared runtime's task was stopped before it unwound\n", stderr);
      status = 1;
    }
    if (took >= kBound * 3 / 2) {
      std::fprintf(stderr, "the end took %lld ms of a bound of %lld ms\n",
                   static_cast<long long>(
                       std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
                   static_cast<long long>(kBound.count()));
      status = 1;
    }
    std::fflush(stderr);
    // Without destroying what the stuck threads still run in.
    std::_Exit(status);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

TEST(SingleThreadRuntimes, are_as_many_as_the_default_runtime_has_threads_unless_told) {
  EXPECT_EQ(SingleThreadRuntimes().size(), default_runtime().thread_count());
  EXPECT_EQ(SingleThreadRuntimes(2).size(), 2U);
}

// The program's own case: stopping the process-wide runtimes stops the single-thread ones too,
// and their tasks with them.
TEST(SingleThreadRuntimesDeathTest, stop_with_the_default_runtime) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto child = [] {
    auto [keep_open, never] = mpsc::channel<int>(1);
    auto waiting = spawn(single_thread_runtimes().at(0), wait_forever(std::move(never)));
    const bool stopped = stop_default_runtime();
    std::exit(stopped && waiting.status() == TaskStatus::aborted && keep_open.is_closed() ? 0 : 1);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace kavro::async

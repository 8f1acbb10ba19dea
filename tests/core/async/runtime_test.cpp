#include "core/async/mpsc.hpp"
#include "core/async/runtime.hpp"
#include "core/async/task.hpp"
#include "core/async/time.hpp"
#include "tests/core/async/support.hpp"

#include <atomic>
#include <thread>
#include <utility>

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

} // namespace
} // namespace kavro::async

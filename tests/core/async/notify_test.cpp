#include "core/async/notify.hpp"
#include "core/async/task.hpp"
#include "core/async/time.hpp"
#include "tests/core/async/support.hpp"

#include <vector>

namespace kavro::async {
namespace {

using namespace testing;

asio::awaitable<void> wait_for(Notify& notify) {
  co_await notify.notified();
}

TEST_F(AsyncTest, notify_one_stores_a_permit_when_nobody_waits) {
  Notify notify;
  notify.notify_one();
  notify.notify_one(); // permits do not add up
  run(wait_for(notify));
  auto second = spawn(runtime, wait_for(notify));
  ASSERT_TRUE(eventually([&] { return notify.waiter_count() == 1; }));
  notify.notify_one();
  EXPECT_TRUE(run(second.join()));
}

TEST_F(AsyncTest, notify_waiters_wakes_everyone_waiting_and_stores_nothing) {
  Notify notify;
  std::vector<Task<void>> waiting;
  for (int i = 0; i < 3; ++i)
    waiting.push_back(spawn(runtime, wait_for(notify)));
  ASSERT_TRUE(eventually([&] { return notify.waiter_count() == 3; }));
  notify.notify_waiters();
  for (auto& task : waiting)
    EXPECT_TRUE(run(task.join()));

  auto late = spawn(runtime, wait_for(notify));
  ASSERT_TRUE(eventually([&] { return notify.waiter_count() == 1; }));
  EXPECT_EQ(late.status(), TaskStatus::running);
  late.abort();
}

TEST_F(AsyncTest, notify_one_skips_a_waiter_that_was_aborted) {
  Notify notify;
  auto gone = spawn(runtime, wait_for(notify));
  ASSERT_TRUE(eventually([&] { return notify.waiter_count() == 1; }));
  gone.abort();
  EXPECT_FALSE(run(gone.join()));
  notify.notify_one();
  run(wait_for(notify)); // the notification was kept, not handed to the aborted waiter
}

// The notification and the abort race from different threads: if the waiter did not take it,
// the next waiter must get it.
TEST_F(AsyncTest, notification_reaching_a_waiter_as_it_is_aborted_passes_on) {
  Notify notify;
  for (int round = 0; round < 300; ++round) {
    auto waiting = spawn(runtime, wait_for(notify));
    if (round % 2 == 0)
      run(yield());
    asio::post(runtime.executor(), [&notify] { notify.notify_one(); });
    waiting.abort();
    if (!run(waiting.join()))
      run(wait_for(notify));
  }
}

} // namespace
} // namespace kavro::async

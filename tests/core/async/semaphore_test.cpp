#include "core/async/semaphore.hpp"
#include "core/async/task.hpp"
#include "tests/core/async/support.hpp"

#include <atomic>
#include <vector>

namespace kavro::async {
namespace {

using namespace testing;

struct Holder {
  std::atomic<bool> acquired{false};
  std::atomic<bool> release{false};
};

// Takes `count` permits, flags that it has them, and holds them until told to let go.
asio::awaitable<bool> acquire_and_hold(Semaphore& semaphore, std::size_t count, Holder& holder) {
  auto permit = co_await semaphore.acquire(count);
  if (!permit)
    co_return false;
  holder.acquired = true;
  while (!holder.release)
    co_await yield();
  co_return true;
}

class SemaphoreTest : public AsyncTest {
protected:
  // Spawns a holder and waits until it is queued behind the ones before it.
  Task<bool> queue_holder(std::size_t count, Holder& holder) {
    const std::size_t before = semaphore.waiter_count();
    auto task = spawn(runtime, acquire_and_hold(semaphore, count, holder));
    EXPECT_TRUE(eventually([&] { return semaphore.waiter_count() == before + 1; }));
    return task;
  }

  Semaphore semaphore{2};
};

TEST_F(SemaphoreTest, large_request_is_not_overtaken_by_later_small_ones) {
  auto held_a = semaphore.try_acquire(1);
  auto held_b = semaphore.try_acquire(1);
  ASSERT_TRUE(held_a && held_b);
  Holder big, small;
  auto big_task = queue_holder(2, big);
  auto small_task = queue_holder(1, small);

  // One permit back: enough for the small request, but the big one is ahead of it, and
  // try_acquire may not jump the queue either.
  held_a->release();
  run(yield());
  EXPECT_FALSE(small.acquired);
  EXPECT_EQ(semaphore.available_permits(), 1U);
  EXPECT_EQ(semaphore.try_acquire(1).error(), TryAcquireError::no_permits);

  held_b->release();
  ASSERT_TRUE(eventually([&] { return big.acquired.load(); }));
  EXPECT_FALSE(small.acquired);
  big.release = true;
  EXPECT_TRUE(run(big_task.join()).value());
  small.release = true;
  EXPECT_TRUE(run(small_task.join()).value());
  EXPECT_EQ(semaphore.available_permits(), 2U);
}

TEST_F(SemaphoreTest, aborted_front_waiter_lets_the_next_one_through) {
  auto held = semaphore.try_acquire(1);
  ASSERT_TRUE(held);
  Holder big, small;
  small.release = true;
  auto big_task = queue_holder(2, big);
  auto small_task = queue_holder(1, small);
  big_task.abort();
  EXPECT_EQ(run(big_task.join()).error().message, kTaskAborted);
  EXPECT_TRUE(run(small_task.join()).value());
  EXPECT_EQ(semaphore.waiter_count(), 0U);
  EXPECT_EQ(semaphore.available_permits(), 1U);
}

TEST_F(SemaphoreTest, close_fails_waiters_and_later_acquires) {
  auto held = semaphore.try_acquire(2);
  ASSERT_TRUE(held);
  Holder waiter;
  auto waiting = queue_holder(1, waiter);
  semaphore.close();
  EXPECT_FALSE(run(waiting.join()).value());
  EXPECT_TRUE(semaphore.is_closed());
  EXPECT_EQ(run(semaphore.acquire(1)).error(), AcquireError::closed);
  EXPECT_EQ(semaphore.try_acquire(1).error(), TryAcquireError::closed);
}

asio::awaitable<void> acquire_and_drop(Semaphore& semaphore) {
  auto permit = co_await semaphore.acquire(1);
}

// The grant and the abort race from different threads: either the task got the permit and
// returned it at its end, or the permit went back; it is never lost.
TEST_F(SemaphoreTest, permit_granted_as_the_waiter_is_aborted_is_not_lost) {
  std::vector<SemaphorePermit> kept; // keeps the semaphore empty between rounds
  kept.push_back(std::move(*semaphore.try_acquire(2)));
  for (int round = 0; round < 300; ++round) {
    auto waiting = spawn(runtime, acquire_and_drop(semaphore));
    if (round % 2 == 0)
      run(yield());
    asio::post(runtime.executor(), [this] { semaphore.add_permits(1); });
    waiting.abort();
    (void)run(waiting.join());
    ASSERT_TRUE(eventually([&] { return semaphore.available_permits() == 1; })) << round;
    kept.push_back(std::move(*semaphore.try_acquire(1)));
  }
}

} // namespace
} // namespace kavro::async

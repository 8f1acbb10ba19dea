/*
 * Tests the awaitable Mutex for fairness, exclusion and the removal of aborted waiters, with tasks
 * that may resume on different threads of the runtime. Two tests first take the lock on the test
 * thread with try_lock(), so that tasks queue up behind it, and watch waiter_count() to know when
 * they have.
 */
#include "core/async/mutex.hpp"
#include "core/async/task.hpp"
#include "tests/core/async/support.hpp"

#include <mutex>
#include <vector>

namespace kavro::async {
namespace {

using namespace testing;

// Guarded by a std::mutex of its own, so that the record stays sound even if the Mutex under test
// lets two holders in.
struct Record {
  std::mutex mutex;
  std::vector<int> order;
};

asio::awaitable<void> take_turn(Mutex& lock, Record& record, int id) {
  auto guard = co_await lock.lock();
  {
    std::lock_guard record_lock(record.mutex);
    record.order.push_back(id);
  }
  co_await yield(); // hold the lock across a resumption, possibly on another thread
}

TEST_F(AsyncTest, mutex_serves_waiters_in_arrival_order_across_threads) {
  constexpr int kWaiters = 16;
  Mutex lock;
  Record record;
  auto held = lock.try_lock();
  ASSERT_TRUE(held);
  std::vector<Task<void>> tasks;
  for (int id = 0; id < kWaiters; ++id) {
    tasks.push_back(spawn(runtime, take_turn(lock, record, id)));
    // Waiting for each task to be queued before spawning the next makes the arrival order equal to
    // the ids; spawned together, they could arrive in any order.
    ASSERT_TRUE(
        eventually([&] { return lock.waiter_count() == static_cast<std::size_t>(id + 1); }));
  }
  held->unlock();
  for (auto& task : tasks)
    ASSERT_TRUE(run(task.join()));
  std::vector<int> expected;
  for (int id = 0; id < kWaiters; ++id)
    expected.push_back(id);
  EXPECT_EQ(record.order, expected);
}

asio::awaitable<void> add_under_lock(Mutex& lock, int& counter, int times) {
  for (int i = 0; i < times; ++i) {
    auto guard = co_await lock.lock();
    // The read and the write are split on purpose: if two holders both saw 5, both would store 6,
    // and the total would fall short of 1600.
    const int seen = counter;
    co_await yield(); // another holder would overwrite the increment
    counter = seen + 1;
  }
}

TEST_F(AsyncTest, mutex_excludes_concurrent_holders_across_threads) {
  Mutex lock;
  int counter = 0;
  std::vector<Task<void>> tasks;
  for (int i = 0; i < 8; ++i)
    tasks.push_back(spawn(runtime, add_under_lock(lock, counter, 200)));
  for (auto& task : tasks)
    ASSERT_TRUE(run(task.join()));
  EXPECT_EQ(counter, 8 * 200);
}

asio::awaitable<void> lock_once(Mutex& lock) {
  auto guard = co_await lock.lock();
}

TEST_F(AsyncTest, mutex_waiter_that_is_aborted_leaves_the_queue) {
  Mutex lock;
  auto held = lock.try_lock();
  ASSERT_TRUE(held);
  auto waiter = spawn(runtime, lock_once(lock));
  ASSERT_TRUE(eventually([&] { return lock.waiter_count() == 1; }));
  waiter.abort();
  EXPECT_EQ(run(waiter.join()).error().message, kTaskAborted);
  EXPECT_EQ(lock.waiter_count(), 0U);
  held->unlock();
  EXPECT_TRUE(lock.try_lock()); // nobody left holding it
}

} // namespace
} // namespace kavro::async

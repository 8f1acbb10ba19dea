/*
 * Races threads against one another to check that a process-wide object is built once and that a
 * set-once cell keeps its first value. A latch holds the threads until all have arrived, so that
 * their first calls fall close together.
 */
#include "shell/registries.hpp"

#include <atomic>
#include <gtest/gtest.h>
#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace kavro::shell {
namespace {

// Never reset, like the instance it counts, so the expected value stays 1 even when the test is
// repeated in one process.
std::atomic<int> constructions{0};

struct CountedRegistry {
  CountedRegistry() {
    ++constructions;
    // Widen the window in which a second first user could slip in.
    std::this_thread::yield();
  }
  int value = 7;
};

TEST(ProcessWide, concurrent_first_users_share_one_instance_built_once) {
  constexpr int kThreads = 16;
  std::latch start(kThreads);
  std::vector<CountedRegistry*> seen(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      // Each thread writes its own element, so the vector needs no lock.
      seen[i] = &process_wide<CountedRegistry>();
    });
  }
  for (auto& thread : threads)
    thread.join();
  EXPECT_EQ(constructions.load(), 1);
  for (CountedRegistry* instance : seen)
    EXPECT_EQ(instance, seen.front());
}

TEST(SetOnce, exactly_one_of_concurrent_setters_wins_and_the_value_never_changes) {
  constexpr int kThreads = 16;
  SetOnce<std::string> cell;
  EXPECT_EQ(cell.get(), nullptr);
  std::latch start(kThreads);
  std::atomic<int> winners{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      if (cell.set("writer " + std::to_string(i)))
        ++winners;
    });
  }
  for (auto& thread : threads)
    thread.join();
  EXPECT_EQ(winners.load(), 1);
  ASSERT_NE(cell.get(), nullptr);
  // Copied, not referenced, so that the comparison after the late set is against the old value.
  const std::string first = *cell.get();
  EXPECT_FALSE(cell.set("late"));
  EXPECT_EQ(*cell.get(), first);
}

} // namespace
} // namespace kavro::shell

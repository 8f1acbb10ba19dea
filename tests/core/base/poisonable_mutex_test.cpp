#include "core/poisonable_mutex.hpp"

#include <gtest/gtest.h>
#include <map>
#include <stdexcept>
#include <thread>

namespace kavro {
namespace {

using Table = Poisonable<std::map<std::string, int>>;

// Changes the table half-way and then fails, as a holder that hits an error mid-update does.
void fail_while_holding(Table& table) {
  try {
    auto guard = table.lock();
    ASSERT_TRUE(guard.has_value());
    (*guard)->emplace("half", 1);
    throw std::runtime_error("update failed");
  } catch (const std::runtime_error&) {
  }
}

TEST(PoisonableMutex, a_holder_failing_by_exception_poisons_it_for_every_later_locker) {
  Table table;
  fail_while_holding(table);
  EXPECT_TRUE(table.is_poisoned());
  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto guard = table.lock();
    ASSERT_FALSE(guard.has_value());
    EXPECT_EQ(guard.error().message, kPoisonedLockText);
  }

  // Clearing the poison gives access again, with the half-made change still there.
  table.clear_poison();
  auto guard = table.lock();
  ASSERT_TRUE(guard.has_value());
  EXPECT_EQ((*guard)->at("half"), 1);
}

TEST(PoisonableMutex, normal_release_and_moved_guards_leave_it_usable) {
  Table table;
  {
    auto guard = table.lock();
    ASSERT_TRUE(guard.has_value());
    (*guard)->emplace("a", 1);
    Table::Guard moved = std::move(*guard); // the moved-from guard must not unlock or poison
    moved->emplace("b", 2);
  }
  EXPECT_FALSE(table.is_poisoned());
  auto guard = table.lock();
  ASSERT_TRUE(guard.has_value());
  EXPECT_EQ((*guard)->size(), 2u);
}

// Takes and releases the lock in a destructor that runs while another exception unwinds: the
// holder itself did not fail, so the lock stays good.
struct LocksDuringUnwinding {
  Table& table;
  ~LocksDuringUnwinding() {
    auto guard = table.lock();
    if (guard)
      (*guard)->emplace("cleanup", 1);
  }
};

TEST(PoisonableMutex, a_guard_taken_during_unwinding_and_released_normally_does_not_poison) {
  Table table;
  try {
    LocksDuringUnwinding cleanup{table};
    throw std::runtime_error("unrelated failure");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(table.is_poisoned());
  EXPECT_EQ(table.lock().value()->count("cleanup"), 1u);
}

TEST(PoisonableMutex, a_waiter_blocked_behind_a_failing_holder_is_refused) {
  Table table;
  std::string waiter_outcome = "not run";
  std::thread waiter;
  try {
    auto guard = table.lock();
    ASSERT_TRUE(guard.has_value());
    // The waiter cannot get the lock before this holder releases it, whatever the timing.
    waiter = std::thread([&] {
      const auto result = table.lock();
      waiter_outcome = result ? "locked" : result.error().message;
    });
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  waiter.join();
  EXPECT_EQ(waiter_outcome, kPoisonedLockText);
}

TEST(PoisonableMutex, a_lock_without_data_poisons_the_same_way) {
  PoisonableMutex save_lock;
  try {
    auto guard = save_lock.lock();
    throw std::runtime_error("save failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(save_lock.lock().has_value());
}

TEST(PoisonableShared, only_a_failing_writer_poisons_and_then_readers_are_refused_too) {
  PoisonableShared<int> registry(5);
  try {
    auto reader = registry.read();
    ASSERT_TRUE(reader.has_value());
    EXPECT_EQ(**reader, 5);
    throw std::runtime_error("reader failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(registry.is_poisoned());
  {
    auto first = registry.read();
    auto second = registry.read(); // readers share the lock
    EXPECT_TRUE(first.has_value() && second.has_value());
  }

  try {
    auto writer = registry.write();
    ASSERT_TRUE(writer.has_value());
    **writer = 6;
    throw std::runtime_error("writer failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(registry.is_poisoned());
  EXPECT_EQ(registry.read().error().message, kPoisonedLockText);
  EXPECT_EQ(registry.write().error().message, kPoisonedLockText);
}

} // namespace
} // namespace kavro

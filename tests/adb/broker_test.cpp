/*
 * Checks how AdbCommandBroker rations adb commands under three bounds: a global count, a share of
 * it per shard, and one command at a time per serial. An acquisition yields a slot that holds its
 * place until it is destroyed, reset or overwritten, so the tests steer the broker by keeping
 * slots in scope and dropping them at chosen moments. The acquire helpers put a time limit on each
 * wait and turn a wait that runs out into an empty optional. Coroutine tests run on the fixture's
 * runtime; the sizing tests need none.
 */
#include "adb/broker.hpp"
#include "core/async/task.hpp"
#include "core/async/time.hpp"
#include "tests/adb/adb_test_support.hpp"
#include "tests/core/async/support.hpp"
#include "tests/support/test_private_adb.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kavro::adb {
namespace {

using kavro::testing::test_private_adb;

namespace asio = boost::asio;
using namespace std::chrono_literals;
using async::testing::AsyncTest;
using async::testing::kHang;

// A value out of range falls back to 64 and is not clamped: 3 and 97 both give 64, not 4 and 96.
// One leading plus and leading zeros are read, while blanks, a second sign, an exponent or a
// number beyond 64 bits make the whole value count as unset.
TEST(MaxCommands, reads_an_unsigned_decimal_from_4_to_96_and_defaults_to_64) {
  struct Case {
    std::optional<std::string_view> value;
    std::size_t expected;
  };
  const Case cases[] = {
      {"4", 4},     {"96", 96},         {"+12", 12},
      {"0012", 12}, {"3", 64},          {"97", 64},
      {"0", 64},    {" 12", 64},        {"12 ", 64},
      {"-8", 64},   {"abc", 64},        {"", 64},
      {"+", 64},    {"++12", 64},       {"1e1", 64},
      {"\xff", 64}, {std::nullopt, 64}, {"18446744073709551617", 64},
  };
  for (const auto& [value, expected] : cases) {
    // The unset case needs its own label, since dereferencing an empty optional is undefined.
    EXPECT_EQ(max_commands_from(value), expected) << (value ? *value : "(unset)");
  }
}

// The share is the maximum divided by four, rounded down, then raised to at least four: 19 gives
// 4, 21 gives 5, and 4 would give 1 but is raised to 4.
TEST(MaxCommands, shards_get_a_quarter_but_never_fewer_than_four) {
  EXPECT_EQ(AdbCommandBroker(64).shard_permits(), 16U);
  EXPECT_EQ(AdbCommandBroker(19).shard_permits(), 4U);
  EXPECT_EQ(AdbCommandBroker(21).shard_permits(), 5U);
  EXPECT_EQ(AdbCommandBroker(20).shard_permits(), 5U);
  EXPECT_EQ(AdbCommandBroker(4).shard_permits(), 4U);
  EXPECT_EQ(AdbCommandBroker(96).shard_permits(), 24U);
}

TEST(MaxCommands, the_process_broker_reads_the_variable_once_at_creation) {
  // The threadsafe style starts the test binary afresh for the child, so the process-wide broker
  // cannot have been created there by an earlier test. The variable is set in the child alone and
  // does not reach other tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::setenv(std::string(kMaxCommandsVariable).c_str(), "+12", 1);
        const bool twelve = test_private_adb().broker().max_commands() == 12;
        ::setenv(std::string(kMaxCommandsVariable).c_str(), "40", 1);
        std::exit(twelve && test_private_adb().broker().max_commands() == 12 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Serials of a given shard, found by trying names.
std::vector<std::string> serials_in_shard(std::size_t shard, std::size_t count) {
  std::vector<std::string> serials;
  // Rising numbers make the serials distinct, so a test can hold several without meeting the
  // one-command-per-phone rule. The loop ends only when enough names have matched, so the shard
  // must be one that shard_of returns.
  for (int i = 0; serials.size() < count; ++i) {
    std::string serial = "phone-" + std::to_string(i);
    if (shard_of(serial) == shard)
      serials.push_back(serial);
  }
  return serials;
}

// Whether an acquisition completes within `limit`.
asio::awaitable<std::optional<AdbSlot>> acquire_within(std::chrono::milliseconds limit,
                                                       AdbCommandBroker& broker,
                                                       std::optional<std::string> serial) {
  // Two layers come back: the outer one is empty when the limit passed first, the inner one is the
  // broker's own result. Only the first case becomes nullopt; a broker error counts as a test
  // failure.
  auto slot = co_await async::timeout(limit, broker.acquire(serial));
  if (!slot)
    co_return std::nullopt;
  EXPECT_TRUE(slot->has_value());
  co_return std::move(**slot);
}

// For checks that an acquisition stays blocked: a short while is enough to see it wait.
asio::awaitable<std::optional<AdbSlot>> acquire_soon(AdbCommandBroker& broker,
                                                     std::optional<std::string> serial) {
  // This is a plain function that hands on the awaitable, so the broker is held by reference and
  // must outlive the wait, while the serial is moved along.
  return acquire_within(40ms, broker, std::move(serial));
}

// For acquisitions that must succeed: only a fault makes them wait this long, however busy the
// machine is.
asio::awaitable<std::optional<AdbSlot>> acquire_surely(AdbCommandBroker& broker,
                                                       std::optional<std::string> serial) {
  // Half of kHang lets a stuck acquisition end as an empty slot before kHang itself has passed.
  return acquire_within(std::chrono::duration_cast<std::chrono::milliseconds>(kHang / 2), broker,
                        std::move(serial));
}

class Broker : public AsyncTest {};

TEST_F(Broker, commands_for_one_phone_run_one_at_a_time_in_arrival_order) {
  AdbCommandBroker broker(64);
  std::vector<int> order;
  std::mutex order_lock;
  std::atomic<int> running = 0;
  run([&]() -> asio::awaitable<void> {
    // The phone is taken before any waiter starts, so that all five have to queue behind it.
    auto holder = co_await broker.acquire("phone");
    EXPECT_TRUE(holder.has_value());
    std::vector<async::Task<void>> waiters;
    for (int i = 0; i < 5; ++i) {
      // The lambda captures nothing and takes its state as parameters. Its closure is a temporary
      // that is gone while the coroutine still runs, whereas parameters live in the coroutine's
      // own frame.
      waiters.push_back(
          async::spawn(runtime,
                       [](AdbCommandBroker& b, int id, std::vector<int>& o, std::mutex& m,
                          std::atomic<int>& r) -> asio::awaitable<void> {
                         auto slot = co_await b.acquire("phone");
                         EXPECT_TRUE(slot.has_value());
                         EXPECT_EQ(++r, 1) << "two commands held one phone";
                         {
                           std::lock_guard lock(m);
                           o.push_back(id);
                         }
                         // Holds the phone a while, so that a second holder
                         // would be seen above.
                         co_await async::sleep(2ms);
                         // The count drops before the slot is released at the end of the
                         // coroutine. In the other order the next holder could start while the
                         // count was still 1 and fail the check wrongly.
                         --r;
                       }(broker, i, order, order_lock, running)));
      // Waiter i has queued before waiter i + 1 is started.
      const bool queued =
          co_await testing::until_waiting(broker, "phone", static_cast<std::size_t>(i + 1));
      EXPECT_TRUE(queued) << i;
      if (!queued)
        break; // the later ones would each wait out the limit too
    }
    {
      std::lock_guard lock(order_lock);
      EXPECT_TRUE(order.empty()) << "a command ran while its phone was busy";
    }
    *holder = AdbSlot();
    // With the holder's slot overwritten by an empty one, the queue starts to move. Joining every
    // waiter keeps the locals they refer to alive until they finish, and lets the order be read
    // below without the lock.
    for (auto& waiter : waiters) {
      auto joined = co_await waiter.join();
      EXPECT_TRUE(joined.has_value());
    }
  }());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST_F(Broker, a_full_shard_holds_back_its_phones_but_not_other_shards) {
  AdbCommandBroker broker(21); // five permits per shard
  // Five serials fill the shard and the sixth is the one held back. As 21 global permits leave 16
  // free, only the shard's bound can be what blocks it.
  const auto same_shard = serials_in_shard(0, 6);
  const auto other_shard = serials_in_shard(1, 1);
  run([&]() -> asio::awaitable<void> {
    std::vector<AdbSlot> held;
    for (int i = 0; i < 5; ++i) {
      auto slot = co_await acquire_surely(broker, same_shard[static_cast<std::size_t>(i)]);
      EXPECT_TRUE(slot.has_value());
      if (slot)
        held.push_back(std::move(*slot));
    }
    auto blocked = co_await acquire_soon(broker, same_shard[5]);
    EXPECT_FALSE(blocked.has_value());
    auto other = co_await acquire_surely(broker, other_shard[0]);
    EXPECT_TRUE(other.has_value());
    held.pop_back();
    // The same serial was given up on above, so this also shows that an abandoned wait leaves
    // neither the phone nor a permit taken.
    auto freed = co_await acquire_surely(broker, same_shard[5]);
    EXPECT_TRUE(freed.has_value());
  }());
}

TEST_F(Broker, commands_without_a_serial_count_only_against_the_global_bound) {
  AdbCommandBroker broker(4);
  run([&]() -> asio::awaitable<void> {
    auto busy_phone = co_await acquire_surely(broker, "phone");
    EXPECT_TRUE(busy_phone.has_value());
    // The phone is busy, yet a device list still gets through.
    std::vector<AdbSlot> held;
    // Three slots without a serial and the busy phone make up the four global permits, so the next
    // request has to wait.
    for (int i = 0; i < 3; ++i) {
      auto slot = co_await acquire_surely(broker, std::nullopt);
      EXPECT_TRUE(slot.has_value());
      if (slot)
        held.push_back(std::move(*slot));
    }
    auto blocked = co_await acquire_soon(broker, std::nullopt);
    EXPECT_FALSE(blocked.has_value());
    // Dropping the phone's slot lets a request without a serial through, which shows that both
    // kinds draw on the same global permits.
    busy_phone.reset();
    auto freed = co_await acquire_surely(broker, std::nullopt);
    EXPECT_TRUE(freed.has_value());
  }());
}

TEST_F(Broker, a_closed_broker_is_unavailable) {
  AdbCommandBroker broker(4);
  // Closing comes first, so the acquisition must report an error at once and not queue.
  broker.close();
  auto slot = run(broker.acquire("phone"));
  ASSERT_FALSE(slot.has_value());
  EXPECT_EQ(slot.error().text(), "adb command broker is unavailable");
}

} // namespace
} // namespace kavro::adb

#include "core/async/task.hpp"
#include "core/async/watch.hpp"
#include "tests/core/async/support.hpp"

namespace kavro::async {
namespace {

using namespace testing;

// Waits for a change and returns the value current after it.
asio::awaitable<int> next_value(watch::Receiver<int> receiver) {
  auto changed = co_await receiver.changed();
  co_return changed ? *receiver.borrow() : -1;
}

TEST_F(AsyncTest, watch_changed_waits_for_a_newer_version_and_borrow_sees_the_latest) {
  auto [sender, receiver] = watch::channel<int>(1);
  EXPECT_EQ(*receiver.borrow(), 1);
  EXPECT_FALSE(receiver.has_changed());

  auto waiting = spawn(runtime, next_value(receiver));
  run(yield());
  EXPECT_EQ(waiting.status(), TaskStatus::running);
  sender.send(2);
  sender.send(3);
  const int seen = run(waiting.join()).value();
  EXPECT_TRUE(seen == 2 || seen == 3);

  // Two sends, one change: only the latest value is kept.
  EXPECT_TRUE(receiver.has_changed());
  EXPECT_EQ(*receiver.borrow_and_update(), 3);
  EXPECT_FALSE(receiver.has_changed());
  EXPECT_EQ(sender.receiver_count(), 1U);
}

TEST_F(AsyncTest, watch_reports_closed_after_the_sender_is_gone_and_the_last_change_seen) {
  auto [sender, receiver] = watch::channel<int>(1);
  sender.send(2);
  sender = watch::Sender<int>();
  EXPECT_TRUE(run(receiver.changed()).has_value()); // the change made before the drop
  EXPECT_EQ(*receiver.borrow(), 2);
  EXPECT_EQ(run(receiver.changed()), std::unexpected(watch::RecvError::closed));
}

} // namespace
} // namespace kavro::async

/*
 * Drives bounded and unbounded channels from the test thread and from tasks on the runtime,
 * covering order, closing, waiting for space and cancellation. A channel's life follows its
 * handles: the tests close one end by assigning an empty Sender or Receiver over it, then look at
 * what the other end reports. Where a send has to be blocked first, the test polls waiting_sends()
 * before it goes on, since spawn alone does not say how far the task has got.
 */
#include "core/async/mpsc.hpp"
#include "core/async/task.hpp"
#include "core/async/time.hpp"
#include "tests/core/async/support.hpp"

#include <map>
#include <vector>

namespace kavro::async {
namespace {

using namespace testing;

struct Tagged {
  int producer;
  int sequence;
};

// Takes the sender by value, so the coroutine owns a copy that goes when it ends; the last
// producer to finish thereby closes the channel.
asio::awaitable<void> produce(mpsc::Sender<Tagged> sender, int producer, int count) {
  for (int sequence = 0; sequence < count; ++sequence) {
    auto sent = co_await sender.send(Tagged{producer, sequence});
    if (!sent)
      co_return;
  }
}

// Ends when recv() yields no value, that is once the senders are gone and the queue is empty. It
// would wait forever if a sender outlived it.
asio::awaitable<std::vector<Tagged>> drain(mpsc::Receiver<Tagged>& receiver) {
  std::vector<Tagged> received;
  while (auto value = co_await receiver.recv())
    received.push_back(*value);
  co_return received;
}

// With room for 3 values and 4 * 500 = 2000 to carry, the producers keep running into a full
// channel, so the waiting path is exercised along with the fast one.
TEST_F(AsyncTest, keeps_each_senders_order_under_contention_and_closes_after_the_last) {
  constexpr int kProducers = 4;
  constexpr int kEach = 500;
  auto [sender, receiver] = mpsc::channel<Tagged>(3);
  for (int producer = 0; producer < kProducers; ++producer) {
    spawn(runtime, produce(sender, producer, kEach));
  }
  sender = mpsc::Sender<Tagged>(); // only the producers' copies are left

  const auto received = run(drain(receiver));
  ASSERT_EQ(received.size(), static_cast<std::size_t>(kProducers * kEach));
  std::map<int, int> next;
  for (const auto& value : received) {
    // A missing map entry starts at 0, so each producer must show 0, 1, 2 and so on; together with
    // the total above, this rules out lost and repeated values.
    EXPECT_EQ(value.sequence, next[value.producer]++) << "producer " << value.producer;
  }
}

TEST_F(AsyncTest, receiver_sees_closed_only_after_the_last_sender_and_the_drain) {
  auto [sender, receiver] = mpsc::unbounded_channel<int>();
  auto copy = sender;
  ASSERT_TRUE(sender.send(1));
  sender = mpsc::UnboundedSender<int>();
  EXPECT_EQ(receiver.try_recv(), 1);
  EXPECT_EQ(receiver.try_recv(), std::unexpected(mpsc::TryRecvError::empty)); // a copy lives
  ASSERT_TRUE(copy.send(2));
  copy = mpsc::UnboundedSender<int>();
  // The value sent before the last sender went is still queued, so closed must not be reported
  // until it has been taken.
  EXPECT_EQ(receiver.size(), 1U);
  EXPECT_EQ(run(receiver.recv()), std::optional<int>(2));
  EXPECT_EQ(run(receiver.recv()), std::nullopt);
  EXPECT_EQ(receiver.try_recv(), std::unexpected(mpsc::TryRecvError::closed));
}

asio::awaitable<std::expected<void, mpsc::SendError>> send_one(mpsc::Sender<int> sender,
                                                               int value) {
  co_return co_await sender.send(value);
}

TEST_F(AsyncTest, bounded_send_waits_for_space) {
  auto [sender, receiver] = mpsc::channel<int>(2);
  ASSERT_TRUE(sender.try_send(1));
  ASSERT_TRUE(sender.try_send(2));
  EXPECT_EQ(sender.try_send(3), std::unexpected(mpsc::TrySendError::full));
  EXPECT_EQ(receiver.size(), 2U);

  auto blocked = spawn(runtime, send_one(sender, 3));
  ASSERT_TRUE(eventually([&] { return sender.waiting_sends() == 1; }));
  EXPECT_EQ(blocked.status(), TaskStatus::running);
  // The freed place goes to the waiting sender at once, ahead of any try_send.
  EXPECT_EQ(receiver.try_recv(), 1);
  // Taking 1 leaves 2 queued, and the freed place already belongs to the waiting 3, so the channel
  // counts as full even if that task has not resumed yet.
  EXPECT_EQ(sender.try_send(4), std::unexpected(mpsc::TrySendError::full));
  EXPECT_TRUE(run(blocked.join()).value().has_value());
  EXPECT_EQ(receiver.try_recv(), 2);
  EXPECT_EQ(receiver.try_recv(), 3);
}

TEST_F(AsyncTest, senders_see_closed_once_the_receiver_is_gone) {
  auto [sender, receiver] = mpsc::channel<int>(1);
  ASSERT_TRUE(sender.try_send(1));
  auto blocked = spawn(runtime, send_one(sender, 2));
  ASSERT_TRUE(eventually([&] { return sender.waiting_sends() == 1; }));
  receiver = mpsc::Receiver<int>();
  // Two results are nested here: value() unwraps the join, which succeeded, and leaves the send's
  // own result, which is the error.
  EXPECT_EQ(run(blocked.join()).value(), std::unexpected(mpsc::SendError::closed));
  EXPECT_TRUE(sender.is_closed());
  EXPECT_EQ(sender.try_send(3), std::unexpected(mpsc::TrySendError::closed));

  auto [unbounded, unbounded_receiver] = mpsc::unbounded_channel<int>();
  unbounded_receiver = mpsc::Receiver<int>();
  EXPECT_EQ(unbounded.send(1), std::unexpected(mpsc::SendError::closed));
}

TEST_F(AsyncTest, cancelled_blocked_send_sends_nothing_and_frees_its_place) {
  auto [sender, receiver] = mpsc::channel<int>(1);
  ASSERT_TRUE(sender.try_send(1));
  auto blocked = spawn(runtime, send_one(sender, 2));
  ASSERT_TRUE(eventually([&] { return sender.waiting_sends() == 1; }));
  blocked.abort();
  EXPECT_EQ(run(blocked.join()).error().message, kTaskAborted);
  EXPECT_EQ(receiver.try_recv(), 1);
  // Empty rather than 2 shows that the aborted send left no value behind, and the try_send after
  // it that no place stayed reserved.
  EXPECT_EQ(receiver.try_recv(), std::unexpected(mpsc::TryRecvError::empty));
  EXPECT_TRUE(sender.try_send(3));
}

asio::awaitable<int> receive_one(mpsc::Receiver<int>& receiver) {
  co_return (co_await receiver.recv()).value_or(-1);
}

asio::awaitable<void> send_from_runtime(mpsc::UnboundedSender<int>& sender, int value) {
  sender.send(value);
  co_return;
}

// The value and the abort race from different threads: whichever wins, the value is either in
// the receiving task's hands or still in the channel, never gone.
TEST_F(AsyncTest, value_sent_as_the_receive_is_cancelled_stays_in_the_channel) {
  auto [sender, receiver] = mpsc::unbounded_channel<int>();
  // Whichever way each race goes, the value is either received or left in the channel.
  for (int round = 0; round < 300; ++round) {
    auto receiving = spawn(runtime, receive_one(receiver));
    // Even rounds give the receive a chance to start waiting before the race; odd rounds may abort
    // it before it has begun.
    if (round % 2 == 0)
      run(yield());
    spawn(runtime, send_from_runtime(sender, round));
    receiving.abort();
    auto joined = run(receiving.join());
    if (joined) {
      EXPECT_EQ(*joined, round);
      EXPECT_EQ(receiver.try_recv(), std::unexpected(mpsc::TryRecvError::empty));
    } else {
      // The sending task is not joined, so it may still be on its way when the aborted receive has
      // been joined. Taking the value here also leaves the channel empty for the next round.
      ASSERT_TRUE(eventually([&] { return receiver.size() == 1; }));
      EXPECT_EQ(receiver.try_recv(), round);
    }
  }
  // With nothing sent before it, the abort wins for certain and the later send stays.
  auto waiting = spawn(runtime, receive_one(receiver));
  run(yield());
  waiting.abort();
  EXPECT_FALSE(run(waiting.join()));
  run(send_from_runtime(sender, 300));
  EXPECT_EQ(receiver.try_recv(), 300);
}

} // namespace
} // namespace kavro::async

/*
 * Tests the one-value channel by letting each end go in turn and checking what the other is told.
 * Receiving is done in a spawned task, while the test thread sends or drops the sender; either may
 * come first, and the result must be the same.
 */
#include "core/async/oneshot.hpp"
#include "core/async/task.hpp"
#include "tests/core/async/support.hpp"

#include <string>

namespace kavro::async {
namespace {

using namespace testing;

// Owns the receiver for as long as it waits; moving it in here must not look to the sender like a
// receiver that is gone.
asio::awaitable<oneshot::Receiver<std::string>::output_type>
receive(oneshot::Receiver<std::string> receiver) {
  co_return co_await receiver.recv();
}

TEST_F(AsyncTest, oneshot_delivers_the_value_to_a_waiting_receiver) {
  auto [sender, receiver] = oneshot::channel<std::string>();
  auto waiting = spawn(runtime, receive(std::move(receiver)));
  EXPECT_FALSE(sender.is_closed());
  EXPECT_TRUE(sender.send("ready"));
  EXPECT_FALSE(sender.send("again")); // used up
  EXPECT_EQ(run(waiting.join()).value(), "ready");
}

TEST_F(AsyncTest, oneshot_reports_a_sender_dropped_without_sending) {
  auto [sender, receiver] = oneshot::channel<std::string>();
  EXPECT_EQ(receiver.try_recv(), std::unexpected(oneshot::TryRecvError::empty));
  auto waiting = spawn(runtime, receive(std::move(receiver)));
  sender = oneshot::Sender<std::string>();
  EXPECT_EQ(run(waiting.join()).value(), std::unexpected(oneshot::RecvError::sender_dropped));
}

TEST_F(AsyncTest, oneshot_send_fails_once_the_receiver_is_gone) {
  auto [sender, receiver] = oneshot::channel<std::string>();
  receiver = oneshot::Receiver<std::string>();
  EXPECT_TRUE(sender.is_closed());
  EXPECT_FALSE(sender.send("lost"));
}

} // namespace
} // namespace kavro::async

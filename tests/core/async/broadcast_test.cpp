/*
 * Exercises the broadcast channel: delivery to several receivers, the lag error for one that falls
 * behind, closing, and sending with no receiver. A receiver's recv yields either a value or an
 * error that says it lagged or the channel closed. Assigning an empty Sender or Receiver drops
 * that end of the channel.
 */
#include "core/async/broadcast.hpp"
#include "core/async/task.hpp"
#include "tests/core/async/support.hpp"

#include <vector>

namespace kavro::async {
namespace {

using namespace testing;

// Takes the receiver by value so that the coroutine owns it. It ends on a lag as well as on
// closing, so a complete list also proves that nothing was missed.
asio::awaitable<std::vector<int>> collect(broadcast::Receiver<int> receiver) {
  std::vector<int> values;
  for (;;) {
    auto value = co_await receiver.recv();
    if (!value)
      co_return values;
    values.push_back(*value);
  }
}

TEST_F(AsyncTest, broadcast_gives_every_receiver_every_value_across_threads) {
  auto [sender, first] = broadcast::channel<int>(16);
  std::vector<Task<std::vector<int>>> receivers;
  receivers.push_back(spawn(runtime, collect(std::move(first))));
  for (int i = 0; i < 3; ++i)
    receivers.push_back(spawn(runtime, collect(sender.subscribe())));
  EXPECT_EQ(sender.receiver_count(), 4U);
  for (int value = 0; value < 10; ++value) {
    EXPECT_EQ(sender.send(value), 4U);
    run(yield());
  }
  // Closes the channel; otherwise the collecting tasks would go on waiting for another value and
  // the joins below would not return.
  sender = broadcast::Sender<int>();
  for (auto& receiver : receivers) {
    EXPECT_EQ(run(receiver.join()).value(), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  }
}

TEST_F(AsyncTest, broadcast_slow_receiver_gets_the_lag_count_then_the_oldest_kept) {
  auto [sender, slow] = broadcast::channel<int>(4);
  for (int value = 0; value < 10; ++value)
    sender.send(value);
  sender = broadcast::Sender<int>();

  // Ten values went into four places: 0 to 5 were lost, hence a lag of 6, and 6 to 9 stay readable
  // even after closing.
  EXPECT_EQ(run(slow.recv()), std::unexpected(broadcast::RecvError::lagged(6)));
  for (int value = 6; value < 10; ++value)
    EXPECT_EQ(run(slow.recv()), value);
  EXPECT_EQ(run(slow.recv()), std::unexpected(broadcast::RecvError::closed()));
}

TEST_F(AsyncTest, broadcast_lag_is_counted_again_each_time_the_receiver_falls_behind) {
  auto [sender, slow] = broadcast::channel<int>(2);
  for (int value = 0; value < 5; ++value)
    sender.send(value);
  EXPECT_EQ(run(slow.recv()), std::unexpected(broadcast::RecvError::lagged(3)));
  EXPECT_EQ(run(slow.recv()), 3);
  for (int value = 5; value < 9; ++value)
    sender.send(value);
  // Read up to 3; kept are 7 and 8: 4, 5 and 6 were missed.
  EXPECT_EQ(run(slow.recv()), std::unexpected(broadcast::RecvError::lagged(3)));
  EXPECT_EQ(run(slow.recv()), 7);
}

TEST_F(AsyncTest, broadcast_without_receivers_keeps_nothing) {
  auto [sender, receiver] = broadcast::channel<int>(4);
  receiver = broadcast::Receiver<int>();
  EXPECT_EQ(sender.send(1), 0U);
  // A new subscription starts with the next value sent, so 2 arrives and 1 does not.
  auto late = sender.subscribe();
  sender.send(2);
  EXPECT_EQ(run(late.recv()), 2);
}

} // namespace
} // namespace kavro::async

#include "support.hpp"
#include "webrtc/detail/channel_routing.hpp"

#include <gtest/gtest.h>

namespace kavro::webrtc {
namespace {

using namespace testing;

class ChannelForwarding : public TransportTest {};

// The size rules of the three handlers, exercised directly: webrtcbin 1.22 delivers a message
// larger than SCTP's partial-delivery point (64 KiB) in pieces, so the file channel's limit
// cannot be reached through a real channel.
TEST_F(ChannelForwarding, forwards_payloads_up_to_each_limit_and_drops_one_byte_more) {
  auto queues = make_shard_queues(runtime_);
  auto [single, single_messages] = async::mpsc::channel<Bytes>(kSingleControlQueueCapacity);
  std::weak_ptr<DataChannel> no_channel;
  struct Case {
    const char* name;
    std::size_t limit;
    std::function<void(const Bytes&)> forward;
    std::function<std::optional<Bytes>()> next;
  };
  const std::vector<Case> cases = {
      {"control", 65536,
       [&](const Bytes& payload) { forward_control_message(payload, queues.routing, no_channel); },
       [&]() -> std::optional<Bytes> {
         auto message = run(queues.control.recv());
         if (!message)
           return std::nullopt;
         return message->data;
       }},
      {"file", 81920,
       [&](const Bytes& payload) { forward_file_message(payload, queues.routing, no_channel); },
       [&] { return run(queues.file.recv()); }},
      {"single", 16384,
       [&](const Bytes& payload) { forward_single_control_message(payload, single); },
       [&]() -> std::optional<Bytes> {
         auto message = single_messages.try_recv();
         if (!message)
           return std::nullopt;
         return *message;
       }},
  };
  for (const auto& c : cases) {
    c.forward(Bytes(c.limit, 'a'));
    c.forward(Bytes(c.limit + 1, 'b'));
    c.forward(Bytes{});
    auto first = c.next();
    ASSERT_TRUE(first) << c.name;
    EXPECT_EQ(first->size(), c.limit) << c.name;
    // An empty payload is forwarded as an empty vector; the oversized one is gone.
    auto second = c.next();
    ASSERT_TRUE(second) << c.name;
    EXPECT_TRUE(second->empty()) << c.name;
  }
}

Bytes numbered(std::size_t i) {
  return Bytes{static_cast<std::uint8_t>(i & 0xff), static_cast<std::uint8_t>(i >> 8)};
}

TEST_F(ChannelForwarding, holds_back_messages_for_a_full_shard_queue_without_losing_any) {
  auto queues = make_shard_queues(runtime_);
  std::weak_ptr<DataChannel> no_channel;
  for (std::size_t i = 0; i < kShardControlQueueCapacity; ++i) {
    forward_control_message(numbered(i), queues.routing, no_channel);
  }
  ASSERT_TRUE(async::testing::eventually(
      [&] { return queues.control.size() == kShardControlQueueCapacity; }));
  // The queue is full: these wait in staging until the reader makes room.
  const std::size_t count = kShardControlQueueCapacity + 100;
  for (std::size_t i = kShardControlQueueCapacity; i < count; ++i) {
    forward_control_message(numbered(i), queues.routing, no_channel);
  }
  for (std::size_t i = 0; i < count; ++i) {
    auto message = run(queues.control.recv());
    ASSERT_TRUE(message);
    EXPECT_EQ(message->data, numbered(i));
  }
}

TEST_F(ChannelForwarding, queues_end_once_every_sender_is_gone_and_they_are_drained) {
  auto queues = make_shard_queues(runtime_);
  std::weak_ptr<DataChannel> no_channel;
  forward_control_message(Bytes{1}, queues.routing, no_channel);
  forward_file_message(Bytes{2}, queues.routing, no_channel);
  queues.routing = ShardRouting{};
  EXPECT_EQ(run(queues.control.recv())->data, Bytes{1});
  EXPECT_FALSE(run(queues.control.recv()));
  EXPECT_EQ(run(queues.file.recv()), Bytes{2});
  EXPECT_FALSE(run(queues.file.recv()));
}

} // namespace
} // namespace kavro::webrtc

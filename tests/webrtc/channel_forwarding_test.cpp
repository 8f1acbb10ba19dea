#include "support.hpp"
#include "webrtc/detail/channel_routing.hpp"
#include "webrtc/shard_channels.hpp"

#include <gtest/gtest.h>

namespace kavro::webrtc {
namespace {

using namespace testing;

class ChannelForwarding : public TransportTest {
protected:
  std::optional<Bytes> next_control() {
    auto message = run(recv_shard_control_message(shard_));
    if (!message)
      return std::nullopt;
    return message->data;
  }
  std::optional<Bytes> next_file() { return run(recv_shard_file_message(shard_)); }

  ShardPeer shard_;
  ShardRouting routing_ = attach_shard_queues(runtime_, shard_);
  std::weak_ptr<DataChannel> no_channel_;
};

// The size rules of the three handlers, exercised directly: webrtcbin 1.22 delivers a message
// larger than SCTP's partial-delivery point (64 KiB) in pieces, so the file channel's limit
// cannot be reached through a real channel.
TEST_F(ChannelForwarding, forwards_payloads_up_to_each_limit_and_drops_one_byte_more) {
  auto [single, single_messages] = async::mpsc::channel<Bytes>(kSingleControlQueueCapacity);
  struct Case {
    const char* name;
    std::size_t limit;
    std::function<void(const Bytes&)> forward;
    std::function<std::optional<Bytes>()> next;
  };
  const std::vector<Case> cases = {
      {"control", 65536,
       [&](const Bytes& payload) { forward_control_message(payload, routing_, no_channel_); },
       [&] { return next_control(); }},
      {"file", 81920,
       [&](const Bytes& payload) { forward_file_message(payload, routing_, no_channel_); },
       [&] { return next_file(); }},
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
  for (std::size_t i = 0; i < kShardControlQueueCapacity; ++i) {
    forward_control_message(numbered(i), routing_, no_channel_);
  }
  ASSERT_TRUE(async::testing::eventually(
      [&] { return shard_.control_messages.receiver.size() == kShardControlQueueCapacity; }));
  // The queue is full: these wait in staging until the reader makes room.
  const std::size_t count = kShardControlQueueCapacity + 100;
  for (std::size_t i = kShardControlQueueCapacity; i < count; ++i) {
    forward_control_message(numbered(i), routing_, no_channel_);
  }
  for (std::size_t i = 0; i < count; ++i) {
    EXPECT_EQ(next_control(), numbered(i));
  }
}

TEST_F(ChannelForwarding, queues_end_once_every_sender_is_gone_and_they_are_drained) {
  forward_control_message(Bytes{1}, routing_, no_channel_);
  forward_file_message(Bytes{2}, routing_, no_channel_);
  routing_ = ShardRouting{};
  EXPECT_EQ(next_control(), Bytes{1});
  EXPECT_FALSE(next_control());
  EXPECT_EQ(next_file(), Bytes{2});
  EXPECT_FALSE(next_file());
}

// 204 file messages at their limit and one control message at its own make exactly the bytes a
// peer may hold, within both message counts.
constexpr std::size_t kFullFileMessages = 204;
static_assert(kFullFileMessages * kMaxShardFileMessage + kMaxShardControlMessage ==
              kMaxHeldMessageBytes);

TEST_F(ChannelForwarding, holds_exactly_the_byte_limit_over_both_channels_and_not_one_byte_more) {
  for (std::size_t i = 0; i < kFullFileMessages; ++i) {
    ASSERT_EQ(forward_file_message(Bytes(kMaxShardFileMessage, 'f'), routing_, no_channel_),
              Forwarded::staged)
        << i;
  }
  ASSERT_EQ(forward_control_message(Bytes(kMaxShardControlMessage, 'c'), routing_, no_channel_),
            Forwarded::staged);
  EXPECT_EQ(shard_.held_message_bytes->held(), kMaxHeldMessageBytes);
  // One byte more, on either channel, overruns; an empty message holds nothing.
  EXPECT_EQ(forward_control_message(Bytes{1}, routing_, no_channel_), Forwarded::overrun);
  EXPECT_EQ(forward_file_message(Bytes{2}, routing_, no_channel_), Forwarded::overrun);
  EXPECT_EQ(forward_control_message(Bytes{}, routing_, no_channel_), Forwarded::staged);
  EXPECT_EQ(shard_.held_message_bytes->held(), kMaxHeldMessageBytes);

  // Reading a message gives its bytes back, and exactly those.
  EXPECT_EQ(next_file(), Bytes(kMaxShardFileMessage, 'f'));
  EXPECT_EQ(forward_file_message(Bytes(kMaxShardFileMessage + 1, 'x'), routing_, no_channel_),
            Forwarded::dropped);
  EXPECT_EQ(forward_file_message(Bytes(kMaxShardFileMessage, 'g'), routing_, no_channel_),
            Forwarded::staged);
  EXPECT_EQ(forward_control_message(Bytes{3}, routing_, no_channel_), Forwarded::overrun);

  EXPECT_EQ(next_control(), Bytes(kMaxShardControlMessage, 'c'));
  EXPECT_EQ(next_control(), Bytes{});
  for (std::size_t i = 1; i < kFullFileMessages; ++i)
    EXPECT_EQ(next_file(), Bytes(kMaxShardFileMessage, 'f')) << i;
  EXPECT_EQ(next_file(), Bytes(kMaxShardFileMessage, 'g'));
  EXPECT_EQ(shard_.held_message_bytes->held(), 0U);
}

TEST_F(ChannelForwarding, lets_a_viewer_whose_messages_are_read_send_without_end) {
  // Four times the limit through each channel, read as it goes, the reader a few messages behind.
  constexpr std::size_t kBehind = 8;
  const std::size_t rounds = 4 * kMaxHeldMessageBytes / kMaxShardControlMessage;
  for (std::size_t i = 0; i < rounds; ++i) {
    auto control = Bytes(kMaxShardControlMessage, static_cast<std::uint8_t>(i));
    auto file = Bytes(kMaxShardFileMessage, static_cast<std::uint8_t>(i));
    ASSERT_EQ(forward_control_message(control, routing_, no_channel_), Forwarded::staged) << i;
    ASSERT_EQ(forward_file_message(file, routing_, no_channel_), Forwarded::staged) << i;
    if (i >= kBehind) {
      ASSERT_EQ(next_control(),
                Bytes(kMaxShardControlMessage, static_cast<std::uint8_t>(i - kBehind)));
      ASSERT_EQ(next_file(), Bytes(kMaxShardFileMessage, static_cast<std::uint8_t>(i - kBehind)));
    }
  }
  EXPECT_EQ(shard_.held_message_bytes->held(),
            kBehind * (kMaxShardControlMessage + kMaxShardFileMessage));
}

} // namespace
} // namespace kavro::webrtc

#include "tests/webrtc/support.hpp"
#include "webrtc/detail/channel_routing.hpp"
#include "webrtc/detail/shard_streams.hpp"
#include "webrtc/shard_channels.hpp"

#include <atomic>
#include <gtest/gtest.h>
#include <list>
#include <thread>

namespace kavro::webrtc {
namespace {

using namespace testing;

class ChannelForwarding : public TransportTest {
protected:
  void TearDown() override {
    // A forwarder still waiting gives up once the inbox closes.
    inbox().close();
    join_forwarders();
  }

  ShardInbox& inbox() { return *routing_.inbox; }
  std::optional<Bytes> next_control() {
    auto message = run(recv_shard_control_message(shard_));
    if (!message)
      return std::nullopt;
    return message->data;
  }
  std::optional<Bytes> next_file() { return run(recv_shard_file_message(shard_)); }

  // Forwards on a thread of its own, as a stream's thread does; its outcome is set once the
  // thread is joined.
  std::optional<Forwarded>& forward_on_a_thread(Forwarded (*forward)(std::span<const std::uint8_t>,
                                                                     ShardInbox&),
                                                Bytes payload) {
    auto& outcome = outcomes_.emplace_back();
    forwarders_.emplace_back([this, forward, payload = std::move(payload), &outcome] {
      outcome = forward(payload, inbox());
    });
    return outcome;
  }
  void join_forwarders() {
    for (auto& forwarder : forwarders_)
      forwarder.join();
    forwarders_.clear();
  }
  bool forwarders_wait(std::size_t count) {
    return async::testing::eventually([&] { return inbox().waiting_puts() == count; });
  }

  ShardPeer shard_;
  ShardRouting routing_ = attach_shard_queues(shard_);
  std::vector<std::thread> forwarders_;
  std::list<std::optional<Forwarded>> outcomes_;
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
      {"control", 65536, [&](const Bytes& payload) { forward_control_message(payload, inbox()); },
       [&] { return next_control(); }},
      {"file", 81920, [&](const Bytes& payload) { forward_file_message(payload, inbox()); },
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

// Each queue's count: the message past it waits for the reader, and nothing is lost or reordered.
TEST_F(ChannelForwarding, a_forward_to_a_full_queue_waits_for_the_reader_and_loses_nothing) {
  struct Case {
    const char* name;
    std::size_t capacity;
    Forwarded (*forward)(std::span<const std::uint8_t>, ShardInbox&);
    std::function<std::optional<Bytes>()> next;
  };
  const std::vector<Case> cases = {
      {"control", kShardControlQueueCapacity, forward_control_message,
       [&] { return next_control(); }},
      {"file", kShardFileQueueCapacity, forward_file_message, [&] { return next_file(); }},
  };
  for (const auto& c : cases) {
    for (std::size_t i = 0; i < c.capacity; ++i)
      ASSERT_EQ(c.forward(numbered(i), inbox()), Forwarded::queued) << c.name << " " << i;
    auto& late = forward_on_a_thread(c.forward, numbered(c.capacity));
    ASSERT_TRUE(forwarders_wait(1)) << c.name;
    // Taking one makes room for the waiting one, behind the others.
    EXPECT_EQ(c.next(), numbered(0)) << c.name;
    ASSERT_TRUE(forwarders_wait(0)) << c.name;
    join_forwarders();
    EXPECT_EQ(late, Forwarded::queued) << c.name;
    for (std::size_t i = 1; i <= c.capacity; ++i)
      ASSERT_EQ(c.next(), numbered(i)) << c.name << " " << i;
  }
}

// 204 file messages at their limit and one of 64 KiB make exactly the bytes the file side may
// hold; 64 control messages at their limit make the control side's.
constexpr std::size_t kFullFileMessages = 204;
static_assert(kFullFileMessages * kMaxShardFileMessage + kMaxShardControlMessage ==
              kMaxHeldFileBytes);
constexpr std::size_t kFullControlMessages = 64;
static_assert(kFullControlMessages * kMaxShardControlMessage == kMaxHeldControlBytes);

// Each side holds exactly its own byte limit, within its message count, then waits; a side full
// of unread messages leaves the other its room, so that the taps behind a full file side are taken
// at once.
TEST_F(ChannelForwarding, each_side_holds_exactly_its_own_byte_limit_then_waits) {
  for (std::size_t i = 0; i < kFullFileMessages; ++i) {
    ASSERT_EQ(forward_file_message(Bytes(kMaxShardFileMessage, 'f'), inbox()), Forwarded::queued)
        << i;
  }
  ASSERT_EQ(forward_file_message(Bytes(kMaxShardControlMessage, 'g'), inbox()), Forwarded::queued);
  EXPECT_EQ(inbox().held_bytes(ShardChannelKind::file), kMaxHeldFileBytes);
  // An empty message holds nothing and passes; one byte more waits.
  EXPECT_EQ(forward_file_message(Bytes{}, inbox()), Forwarded::queued);
  auto& file = forward_on_a_thread(forward_file_message, Bytes{2});
  ASSERT_TRUE(forwarders_wait(1));

  // The control side has all its room meanwhile, to its own limit exactly.
  for (std::size_t i = 0; i < kFullControlMessages; ++i) {
    ASSERT_EQ(forward_control_message(Bytes(kMaxShardControlMessage, 'c'), inbox()),
              Forwarded::queued)
        << i;
  }
  EXPECT_EQ(inbox().held_bytes(ShardChannelKind::control), kMaxHeldControlBytes);
  auto& control = forward_on_a_thread(forward_control_message, Bytes{1});
  ASSERT_TRUE(forwarders_wait(2));
  EXPECT_EQ(inbox().held_bytes(ShardChannelKind::file), kMaxHeldFileBytes);

  // Reading a message gives its bytes back to its own side, and exactly those.
  EXPECT_EQ(next_control(), Bytes(kMaxShardControlMessage, 'c'));
  ASSERT_TRUE(forwarders_wait(1));
  EXPECT_EQ(next_file(), Bytes(kMaxShardFileMessage, 'f'));
  ASSERT_TRUE(forwarders_wait(0));
  join_forwarders();
  EXPECT_EQ(control, Forwarded::queued);
  EXPECT_EQ(file, Forwarded::queued);
  EXPECT_EQ(inbox().held_bytes(ShardChannelKind::file),
            kMaxHeldFileBytes - kMaxShardFileMessage + 1);
  EXPECT_EQ(inbox().held_bytes(ShardChannelKind::control),
            kMaxHeldControlBytes - kMaxShardControlMessage + 1);

  for (std::size_t i = 1; i < kFullControlMessages; ++i)
    EXPECT_EQ(next_control(), Bytes(kMaxShardControlMessage, 'c')) << i;
  EXPECT_EQ(next_control(), Bytes{1});
  for (std::size_t i = 1; i < kFullFileMessages; ++i)
    EXPECT_EQ(next_file(), Bytes(kMaxShardFileMessage, 'f')) << i;
  EXPECT_EQ(next_file(), Bytes(kMaxShardControlMessage, 'g'));
  EXPECT_EQ(next_file(), Bytes{});
  EXPECT_EQ(next_file(), Bytes{2});
  for (auto kind : {ShardChannelKind::control, ShardChannelKind::file})
    EXPECT_EQ(inbox().held_bytes(kind), 0U);
  EXPECT_EQ(inbox().peak_held_bytes(ShardChannelKind::file), kMaxHeldFileBytes);
  EXPECT_EQ(inbox().peak_held_bytes(ShardChannelKind::control), kMaxHeldControlBytes);
}

TEST_F(ChannelForwarding, lets_a_viewer_whose_messages_are_read_send_without_end) {
  // Four times the file side's limit through each channel, read as it goes, the reader a few
  // messages behind.
  constexpr std::size_t kBehind = 8;
  const std::size_t rounds = 4 * kMaxHeldFileBytes / kMaxShardControlMessage;
  for (std::size_t i = 0; i < rounds; ++i) {
    auto control = Bytes(kMaxShardControlMessage, static_cast<std::uint8_t>(i));
    auto file = Bytes(kMaxShardFileMessage, static_cast<std::uint8_t>(i));
    ASSERT_EQ(forward_control_message(control, inbox()), Forwarded::queued) << i;
    ASSERT_EQ(forward_file_message(file, inbox()), Forwarded::queued) << i;
    if (i >= kBehind) {
      ASSERT_EQ(next_control(),
                Bytes(kMaxShardControlMessage, static_cast<std::uint8_t>(i - kBehind)));
      ASSERT_EQ(next_file(), Bytes(kMaxShardFileMessage, static_cast<std::uint8_t>(i - kBehind)));
    }
  }
  EXPECT_EQ(inbox().held_bytes(ShardChannelKind::control), kBehind * kMaxShardControlMessage);
  EXPECT_EQ(inbox().held_bytes(ShardChannelKind::file), kBehind * kMaxShardFileMessage);
}

// The file side's reader is gone: what waits for its room and what comes later is dropped, and
// the control side goes on as before.
TEST_F(ChannelForwarding, a_closed_file_side_drops_its_messages_and_leaves_control_alone) {
  for (std::size_t i = 0; i < kShardFileQueueCapacity; ++i)
    ASSERT_EQ(forward_file_message(numbered(i), inbox()), Forwarded::queued);
  auto& waiting = forward_on_a_thread(forward_file_message, Bytes{1});
  ASSERT_TRUE(forwarders_wait(1));
  EXPECT_FALSE(inbox().file_side_closed());
  inbox().close_file_side();
  join_forwarders();
  EXPECT_EQ(waiting, Forwarded::dropped);
  EXPECT_TRUE(inbox().file_side_closed());
  EXPECT_EQ(forward_file_message(Bytes{3}, inbox()), Forwarded::dropped);
  EXPECT_FALSE(inbox().wait_file_stream_announced(1, 1));
  for (std::size_t i = 0; i < kShardControlQueueCapacity; ++i)
    ASSERT_EQ(forward_control_message(numbered(i), inbox()), Forwarded::queued);
  for (std::size_t i = 0; i < kShardControlQueueCapacity; ++i)
    ASSERT_EQ(next_control(), numbered(i));
}

// A file channel's frames reach the reader only once webrtcbin has announced the channel (its
// answers then find it), counted per stream: a stream used again waits for its next announcement.
TEST_F(ChannelForwarding, a_file_frame_waits_for_the_announcement_of_its_channel) {
  std::atomic<int> announced{-1};
  std::thread first([&] { announced = inbox().wait_file_stream_announced(3, 1) ? 1 : 0; });
  inbox().announce_file_stream(4);
  inbox().announce_file_stream(3);
  first.join();
  EXPECT_EQ(announced, 1);
  EXPECT_EQ(inbox().file_stream_announcements(3), 1U);
  EXPECT_EQ(inbox().file_stream_announcements(4), 1U);

  // Used again, the stream waits for its second announcement: another stream's does not end the
  // wait, and closing the file side releases it.
  std::thread again([&] { announced = inbox().wait_file_stream_announced(3, 2) ? 1 : 0; });
  inbox().announce_file_stream(4);
  inbox().close_file_side();
  again.join();
  EXPECT_EQ(announced, 0);
}

// The label as webrtcbin reads it from a DATA_CHANNEL_OPEN, so that the streams take for a
// queue exactly the channels webrtcbin announces under its label.
TEST(ChannelOpenLabel, reads_the_label_as_webrtcbin_does) {
  auto open = [](std::string_view label, std::string_view protocol, std::size_t cut = 0) {
    Bytes message{0x03, 0x00, 0x00, 0x00, 0, 0, 0, 0};
    message.push_back(static_cast<std::uint8_t>(label.size() >> 8));
    message.push_back(static_cast<std::uint8_t>(label.size()));
    message.push_back(static_cast<std::uint8_t>(protocol.size() >> 8));
    message.push_back(static_cast<std::uint8_t>(protocol.size()));
    message.insert(message.end(), label.begin(), label.end());
    message.insert(message.end(), protocol.begin(), protocol.end());
    message.resize(message.size() - cut);
    return message;
  };
  using namespace std::string_literals;
  EXPECT_EQ(channel_open_label(open("zelt-shard-file-v1", "")), "zelt-shard-file-v1");
  EXPECT_EQ(channel_open_label(open("zelt-shard-control-v1", "proto")), "zelt-shard-control-v1");
  EXPECT_EQ(channel_open_label(open("", "")), "");
  // A NUL byte ends the label as webrtcbin keeps it.
  EXPECT_EQ(channel_open_label(open("zelt-shard-file-v1\0x"s, "")), "zelt-shard-file-v1");
  // Lengths that overrun the message: webrtcbin refuses it, and so no channel opens.
  EXPECT_EQ(channel_open_label(open("zelt-shard-file-v1", "p", 1)), std::nullopt);
  EXPECT_EQ(channel_open_label(Bytes{0x03, 0, 0, 0}), std::nullopt);
  // An acknowledgement, or another message type.
  EXPECT_EQ(channel_open_label(Bytes{0x02}), std::nullopt);
  auto other = open("zelt-shard-file-v1", "");
  other[0] = 0x04;
  EXPECT_EQ(channel_open_label(other), std::nullopt);
}

TEST(DataPayload, tells_data_messages_from_the_rest_by_their_identifier) {
  const std::vector<std::pair<std::uint32_t, DataPayload>> cases{
      {50, DataPayload::none},    {51, DataPayload::payload}, {52, DataPayload::payload},
      {53, DataPayload::payload}, {54, DataPayload::payload}, {55, DataPayload::none},
      {56, DataPayload::empty},   {57, DataPayload::empty},   {0, DataPayload::none}};
  for (const auto& [ppid, expected] : cases)
    EXPECT_EQ(data_payload_of(ppid), expected) << ppid;
}

} // namespace
} // namespace kavro::webrtc

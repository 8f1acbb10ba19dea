#include "tests/support/waiting.hpp"
#include "tests/webrtc/support.hpp"
#include "webrtc/connection.hpp"
#include "webrtc/detail/channel_routing.hpp"
#include "webrtc/detail/data_channel.hpp"
#include "webrtc/detail/peer_connection.hpp"
#include "webrtc/detail/sctp_plugin.hpp"
#include "webrtc/sample_writing.hpp"
#include "webrtc/shard_channels.hpp"
#include "webrtc/shard_peer.hpp"

#include <atomic>
#include <functional>
#include <gtest/gtest.h>

namespace kavro::webrtc {
namespace {

using namespace testing;
using peers::ViewerOptions;
using peers::ViewerPeer;
using Bytes = std::vector<std::uint8_t>;

constexpr std::string_view kControl = "zelt-shard-control-v1";
constexpr std::string_view kFile = "zelt-shard-file-v1";

Bytes filled(std::size_t size, std::uint8_t value) {
  return Bytes(size, value);
}

// Size and first byte, so that a mismatch stays readable.
std::string summary(const std::optional<Bytes>& bytes) {
  if (!bytes)
    return "none";
  return std::to_string(bytes->size()) + " bytes" +
         (bytes->empty() ? "" : " of " + std::to_string((*bytes)[0]));
}

using Count = std::shared_ptr<std::atomic<std::size_t>>;

GstPadProbeReturn count_buffer(GstPad*, GstPadProbeInfo*, gpointer count) {
  (*static_cast<Count*>(count))->fetch_add(1);
  return GST_PAD_PROBE_OK;
}

// Counts from now on the buffers through the pad `pad` of every element of `factory` in `bin`
// and the bins in it.
Count count_buffers(GstElement* bin, std::string_view factory, const char* pad) {
  auto count = std::make_shared<std::atomic<std::size_t>>(0);
  GstIterator* elements = gst_bin_iterate_recurse(GST_BIN(bin));
  GValue item = G_VALUE_INIT;
  while (gst_iterator_next(elements, &item) == GST_ITERATOR_OK) {
    auto* element = GST_ELEMENT(g_value_get_object(&item));
    GstElementFactory* made_by = gst_element_get_factory(element);
    if (made_by != nullptr &&
        std::string_view(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(made_by))) == factory) {
      if (GstPad* found = gst_element_get_static_pad(element, pad)) {
        gst_pad_add_probe(found, GST_PAD_PROBE_TYPE_BUFFER, count_buffer, new Count(count),
                          [](gpointer data) { delete static_cast<Count*>(data); });
        gst_object_unref(found);
      }
    }
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(elements);
  return count;
}

// A shard of one phone connected to a viewer that opened the given channels.
class ShardChannels : public TransportTest {
protected:
  void connect(std::vector<std::string> channels, peers::SctpRetransmission retransmission = {}) {
    viewer_ = std::make_unique<ViewerPeer>(ViewerOptions{.video_sections = 1,
                                                         .channels = std::move(channels),
                                                         .sctp_retransmission = retransmission});
    auto accepted = run(accept_shard_offer(viewer_->make_offer(), {"phone-a"}, {}, kTestGathering));
    ASSERT_TRUE(accepted) << accepted.error().display();
    shard_ = accepted->peer;
    ASSERT_TRUE(viewer_->apply_answer(accepted->answer_sdp)) << viewer_->error();
    auto connected = run(wait_for_shard_connected(*shard_, kavro::testing::kHang));
    ASSERT_TRUE(connected) << connected.error().display();
  }

  std::optional<Bytes> next_control() {
    auto message = run(recv_shard_control_message(*shard_));
    if (!message)
      return std::nullopt;
    return message->data;
  }
  std::optional<Bytes> next_file() { return run(recv_shard_file_message(*shard_)); }

  // The file channel the host holds once it differs from `previous`.
  std::shared_ptr<DataChannel>
  host_file_channel_after(const std::shared_ptr<DataChannel>& previous) {
    std::shared_ptr<DataChannel> current;
    async::testing::eventually([&] {
      std::lock_guard lock(shard_->reliable_channel->mutex);
      current = shard_->reliable_channel->channel;
      return current && current != previous;
    });
    return current != previous ? current : nullptr;
  }

  std::unique_ptr<ViewerPeer> viewer_;
  std::shared_ptr<ShardPeer> shard_;
};

TEST_F(ShardChannels, forwards_control_messages_up_to_the_limit_text_and_binary_alike) {
  connect({std::string(kControl), std::string(kFile)});
  ASSERT_TRUE(viewer_->wait_channel_open(kControl, kavro::testing::kHang));
  ASSERT_TRUE(viewer_->wait_channel_open(kFile, kavro::testing::kHang));
  for (bool text : {false, true}) {
    const auto at_limit = filled(65536, 'a');
    ASSERT_TRUE(viewer_->send(kControl, at_limit, text)) << viewer_->error();
    ASSERT_TRUE(viewer_->send(kControl, filled(65537, 'b'), text)) << viewer_->error();
    ASSERT_TRUE(viewer_->send(kControl, filled(3, 'c'), text)) << viewer_->error();
    ASSERT_TRUE(viewer_->send(kFile, filled(5, 'd'), text)) << viewer_->error();
    const char* kind = text ? "text" : "binary";
    EXPECT_EQ(summary(next_control()), summary(at_limit)) << kind;
    EXPECT_EQ(summary(next_control()), summary(filled(3, 'c'))) << kind;
    EXPECT_EQ(next_file(), filled(5, 'd')) << kind;
  }
}

// Messages above the SCTP stack's partial delivery point (64 KiB) come in parts; the program's
// own sctp plugin hands each on whole, both ways.
TEST_F(ShardChannels, messages_above_64_kib_arrive_whole_both_ways) {
  connect({std::string(kFile)});
  EXPECT_EQ(sctp_plugin_in_use(), build_settings::sctp_plugin);
  ASSERT_TRUE(viewer_->wait_channel_open(kFile, kavro::testing::kHang));
  const std::vector<Bytes> sent{filled(65537, 'e'), filled(kMaxShardFileMessage, 'f'),
                                filled(5, 'g')};
  for (const auto& message : sent)
    ASSERT_TRUE(viewer_->send(kFile, message, false)) << viewer_->error();
  for (const auto& message : sent)
    ASSERT_EQ(summary(next_file()), summary(message));

  Bytes large(kShardMaxMessageSize);
  for (std::size_t i = 0; i < large.size(); ++i)
    large[i] = static_cast<std::uint8_t>(i * 7);
  auto sent_large = run(send_shard_reliable_message(*shard_, large));
  ASSERT_TRUE(sent_large) << sent_large.error().display();
  ASSERT_TRUE(viewer_->wait_received(kFile, 1, kavro::testing::kHang));
  const auto received = viewer_->received(kFile);
  ASSERT_EQ(received.size(), 1U);
  EXPECT_EQ(received[0].data, large);
}

TEST_F(ShardChannels, stamps_control_messages_when_they_arrive) {
  connect({std::string(kControl)});
  ASSERT_TRUE(viewer_->wait_channel_open(kControl, kavro::testing::kHang));
  const auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(viewer_->send(kControl, {9}, false));
  auto message = run(recv_shard_control_message(*shard_));
  ASSERT_TRUE(message);
  EXPECT_EQ(message->data, Bytes{9});
  EXPECT_GE(message->received_at, before);
  EXPECT_LE(message->received_at, std::chrono::steady_clock::now());
}

TEST_F(ShardChannels, closes_channels_with_other_labels) {
  connect(
      {"zelt-shard-control-v2", "ZELT-SHARD-CONTROL-V1", "zelt-control-v1", std::string(kControl)});
  for (const char* label : {"zelt-shard-control-v2", "ZELT-SHARD-CONTROL-V1", "zelt-control-v1"}) {
    EXPECT_TRUE(viewer_->wait_channel_closed(label, kavro::testing::kHang)) << label;
  }
  ASSERT_TRUE(viewer_->wait_channel_open(kControl, kavro::testing::kHang));
  ASSERT_TRUE(viewer_->send(kControl, {7}, false));
  EXPECT_EQ(next_control(), Bytes{7});
}

// The host resets the stream of each channel it refuses while the viewer's packets go on coming
// in (the other channels' opens, their acknowledgements and control messages): however the two
// meet, the association's input goes on, so every refused channel closes and every control
// message sent meanwhile arrives, in order.
TEST_F(ShardChannels, refusing_many_channels_at_once_never_stops_the_association_input) {
  constexpr std::size_t kRefused = 30;
  constexpr std::size_t kMostMessages = 200;
  std::vector<std::string> labels{std::string(kControl)};
  for (std::size_t i = 0; i < kRefused; ++i)
    labels.push_back("refused-" + std::to_string(i));
  connect(labels);
  ASSERT_TRUE(viewer_->wait_channel_open(kControl, kavro::testing::kHang));

  // The first refused channel still open after `wait`, if any.
  auto still_open = [&](std::chrono::milliseconds wait) -> std::optional<std::string> {
    for (std::size_t i = 1; i < labels.size(); ++i)
      if (!viewer_->wait_channel_closed(labels[i], wait))
        return labels[i];
    return std::nullopt;
  };
  std::size_t sent = 0;
  const auto hang = std::chrono::steady_clock::now() + kavro::testing::kHang;
  while (const auto open = still_open(sent < kMostMessages ? 0ms : 10ms)) {
    ASSERT_LT(std::chrono::steady_clock::now(), hang) << *open << " never closed";
    if (sent < kMostMessages)
      ASSERT_TRUE(viewer_->send(kControl, {static_cast<std::uint8_t>(sent++)}, false));
  }
  ASSERT_TRUE(viewer_->send(kControl, {static_cast<std::uint8_t>(sent++)}, false));
  for (std::size_t i = 0; i < sent; ++i)
    ASSERT_EQ(next_control(), Bytes{static_cast<std::uint8_t>(i)}) << i;
}

TEST_F(ShardChannels, sends_reliable_messages_on_the_latest_file_channel) {
  connect({std::string(kControl)});
  auto before = run(send_shard_reliable_message(*shard_, {1, 2, 3}));
  EXPECT_EQ(before.error(),
            TransportError::media_write("reliable shard data channel is unavailable"));

  viewer_->open_channel(std::string(kFile));
  // The viewer's side opens before the host has heard of the channel.
  auto first_channel = host_file_channel_after(nullptr);
  ASSERT_TRUE(first_channel);
  auto sent = run(send_shard_reliable_message(*shard_, {1, 2, 3}));
  ASSERT_TRUE(sent) << sent.error().display();
  ASSERT_TRUE(viewer_->wait_received(kFile, 1, kavro::testing::kHang));

  viewer_->open_channel(std::string(kFile));
  ASSERT_TRUE(host_file_channel_after(first_channel));
  // webrtcbin cannot send an empty message without closing the channel: it is refused instead.
  EXPECT_EQ(run(send_shard_reliable_message(*shard_, {})).error(),
            TransportError::media_write("an empty data-channel message cannot be sent"));
  ASSERT_TRUE(run(send_shard_reliable_message(*shard_, {4, 5})));
  ASSERT_TRUE(viewer_->wait_received(kFile, 2, kavro::testing::kHang));
  auto received = viewer_->received(kFile);
  ASSERT_EQ(received.size(), 2U);
  EXPECT_EQ(received[0].data, (Bytes{1, 2, 3}));
  EXPECT_EQ(received[1].data, (Bytes{4, 5}));
  for (const auto& message : received)
    EXPECT_FALSE(message.text);
  // Each went to the channel that was the latest when it was sent.
  std::vector<std::size_t> per_channel;
  for (std::size_t index = 0; index < 2; ++index) {
    per_channel.push_back(viewer_->received_on(kFile, index).size());
  }
  EXPECT_EQ(per_channel, (std::vector<std::size_t>{1, 1}));
}

TEST_F(ShardChannels, drains_the_queues_then_ends_them_once_the_peer_is_closed) {
  connect({std::string(kControl), std::string(kFile)});
  ASSERT_TRUE(viewer_->wait_channel_open(kControl, kavro::testing::kHang));
  ASSERT_TRUE(viewer_->wait_channel_open(kFile, kavro::testing::kHang));
  ASSERT_TRUE(viewer_->send(kControl, {1}, false));
  ASSERT_TRUE(viewer_->send(kControl, {2}, false));
  ASSERT_TRUE(viewer_->send(kFile, {3}, false));
  // Every message has reached the host's queues before it closes.
  ASSERT_TRUE(async::testing::eventually([&] {
    return shard_->control_messages.receiver.size() == 2 &&
           shard_->file_messages.receiver.size() == 1;
  }));
  ASSERT_TRUE(run(close_shard_peer(*shard_)));
  EXPECT_TRUE(is_peer_closed(shard_->peer));
  EXPECT_EQ(next_control(), Bytes{1});
  EXPECT_EQ(next_control(), Bytes{2});
  EXPECT_EQ(next_control(), std::nullopt);
  EXPECT_EQ(next_file(), Bytes{3});
  EXPECT_EQ(next_file(), std::nullopt);
}

// Unread messages fill what the host may hold of the channel; the next one waits on its stream,
// and the rest stays with the viewer. The channel stays open and nothing is lost: reading lets
// everything in, in order.
TEST_F(ShardChannels, holds_the_viewer_back_while_unread_messages_fill_the_byte_limit) {
  connect({std::string(kControl)});
  ASSERT_TRUE(viewer_->wait_channel_open(kControl, kavro::testing::kHang));
  // Within the message count; the bytes held reach the limit exactly. Half as much again is
  // more than the stack's own buffers between the two sides take.
  const std::size_t held = kMaxHeldControlBytes / 65536;
  const std::size_t messages = held + held / 2;
  for (std::size_t i = 0; i < messages; ++i)
    ASSERT_TRUE(viewer_->send(kControl, filled(65536, static_cast<std::uint8_t>(i)), false)) << i;
  ASSERT_TRUE(async::testing::eventually([&] { return shard_->inbox->waiting_puts() == 1; }));
  EXPECT_EQ(shard_->inbox->held_bytes(ShardChannelKind::control), kMaxHeldControlBytes);
  EXPECT_GT(viewer_->buffered_amount(kControl), 0U);

  for (std::size_t i = 0; i < messages; ++i)
    ASSERT_EQ(summary(next_control()), summary(filled(65536, static_cast<std::uint8_t>(i)))) << i;
  ASSERT_TRUE(viewer_->wait_buffered_at_most(kControl, 0, kavro::testing::kHang));
  ASSERT_TRUE(viewer_->send(kControl, {1}, false));
  EXPECT_EQ(next_control(), Bytes{1});
  EXPECT_EQ(shard_->inbox->peak_held_bytes(ShardChannelKind::control), kMaxHeldControlBytes);
}

// The file queue unread, the viewer sends half as much again as the host may hold of the file
// channel, while the phone's video goes on. The host closes its receive window and the rest stays
// with the viewer, while what shares the association's input goes on: the viewer's RTCP about the
// video reaches the host's media stack and the host answers the viewer's window probes, for longer
// than the viewer would wait unanswered, so the association stays up. Reading lets everything in,
// in order.
TEST_F(ShardChannels, a_full_file_queue_closes_the_window_while_rtcp_and_acknowledgements_go_on) {
  connect({std::string(kFile)}, peers::kImpatientSctp);
  ASSERT_TRUE(viewer_->wait_channel_open(kFile, kavro::testing::kHang));
  const Count rtcp = count_buffers(shard_->peer->webrtcbin(), "dtlssrtpdec", "rtcp_src");
  const auto units = peers::make_h264_access_units(30);
  std::size_t frame = 0;
  // One frame of 20 ms; gives whether the viewer's traffic meets `done` after it.
  auto video_frame = [&](const std::function<bool(const peers::SctpTraffic&)>& done) {
    auto unit = std::make_shared<const std::vector<std::uint8_t>>(units[frame++ % units.size()]);
    EXPECT_TRUE(run(write_shard_video_sample(*shard_, "phone-a", unit, 20ms)));
    return viewer_->wait_sctp_traffic(20ms, done);
  };
  const std::size_t held = kMaxHeldFileBytes / 65536;
  const std::size_t messages = held + held / 2;
  for (std::size_t i = 0; i < messages; ++i)
    ASSERT_TRUE(viewer_->send(kFile, filled(65536, static_cast<std::uint8_t>(i)), false)) << i;
  ASSERT_TRUE(async::testing::eventually([&] { return shard_->inbox->waiting_puts() == 1; }));
  const std::size_t rtcp_before = rtcp->load();
  const auto hang = std::chrono::steady_clock::now() + kavro::testing::kHang;
  while (!video_frame([&](const auto& traffic) {
    return traffic.aborted || (traffic.window_probes >= peers::kProbesPastImpatientLimit &&
                               rtcp->load() > rtcp_before);
  }))
    ASSERT_LT(std::chrono::steady_clock::now(), hang);
  ASSERT_FALSE(viewer_->sctp_traffic().aborted);
  EXPECT_GT(rtcp->load(), rtcp_before);
  EXPECT_EQ(shard_->inbox->held_bytes(ShardChannelKind::file), kMaxHeldFileBytes);
  EXPECT_GT(viewer_->buffered_amount(kFile), 0U);

  for (std::size_t i = 0; i < messages; ++i)
    ASSERT_EQ(summary(next_file()), summary(filled(65536, static_cast<std::uint8_t>(i)))) << i;
  ASSERT_TRUE(viewer_->wait_buffered_at_most(kFile, 0, kavro::testing::kHang));
  EXPECT_FALSE(viewer_->sctp_traffic().aborted);
}

} // namespace
} // namespace kavro::webrtc

/*
 * Sends H.264 from a shard peer to a viewer peer and judges the result by what the viewer
 * recorded. Each test follows the same order: the viewer makes an offer, accept_shard_offer turns
 * it into a peer and an answer, the viewer applies that answer, and samples are written once the
 * connection is up. These steps are asserted rather than expected, because the later ones
 * dereference what the earlier ones returned. The last test also hooks into the host's GStreamer
 * elements, where callbacks count feedback in a struct that the test body reads.
 */
#include "tests/support/waiting.hpp"
#include "tests/webrtc/support.hpp"
#include "webrtc/connection.hpp"
#include "webrtc/detail/gst_ptr.hpp"
#include "webrtc/detail/peer_connection.hpp"
#include "webrtc/detail/sender_feedback.hpp"
#include "webrtc/sample_writing.hpp"
#include "webrtc/shard_peer.hpp"

#include <atomic>
#include <gst/rtp/rtp.h>
#include <gtest/gtest.h>

namespace kavro::webrtc {
namespace {

using namespace testing;
using peers::ViewerOptions;
using peers::ViewerPeer;

class ShardMedia : public TransportTest {};

TEST_F(ShardMedia, every_phone_track_decodes_with_its_payload_type_timestamps_and_msid) {
  const std::vector<std::string> phones = {"phone-a", "phone-b", "phone-c"};
  ViewerPeer viewer(ViewerOptions{.video_sections = phones.size(),
                                  .channels = {"zelt-shard-control-v1", "zelt-shard-file-v1"}});
  // The order of the ids matters: the first phone gets the first video section, and so on, which
  // is why tracks[t] is compared with phones[t] below.
  auto accepted = run(accept_shard_offer(viewer.make_offer(), phones, {}, kTestGathering));
  ASSERT_TRUE(accepted) << accepted.error().display();
  ASSERT_TRUE(viewer.apply_answer(accepted->answer_sdp)) << viewer.error();
  auto connected = run(wait_for_shard_connected(*accepted->peer, kavro::testing::kHang));
  ASSERT_TRUE(connected) << connected.error().display();

  const std::size_t frames = 30;
  auto units = peers::make_h264_access_units(frames);
  ASSERT_EQ(units.size(), frames);
  for (std::size_t i = 0; i < frames; ++i) {
    // One shared buffer serves all three phones, so the unit is copied once per frame and not once
    // per phone.
    auto unit = std::make_shared<const std::vector<std::uint8_t>>(units[i]);
    for (const auto& phone : phones) {
      // Alternating durations make the timestamp check meaningful: with a constant duration, a
      // sender that ignored the argument and stepped by a fixed amount could still pass.
      auto written =
          run(write_shard_video_sample(*accepted->peer, phone, unit, i % 2 == 0 ? 40ms : 20ms));
      ASSERT_TRUE(written) << written.error().display();
    }
  }
  // Waits for one frame fewer than was written, so the test does not depend on the last unit being
  // complete at the viewer. The size check on the timestamps below allows for the same gap.
  ASSERT_TRUE(viewer.wait_frames(phones.size(), frames - 1, kHang));
  auto tracks = viewer.tracks();
  ASSERT_EQ(tracks.size(), phones.size());
  for (std::size_t t = 0; t < phones.size(); ++t) {
    const auto& track = tracks[t];
    EXPECT_EQ(track.msid, phones[t]);
    for (int payload_type : track.payload_types)
      ASSERT_EQ(payload_type, 102);
    // Both sides are packet counts, so a single packet without the transport-wide sequence number
    // fails the track.
    EXPECT_EQ(track.packets_with_twcc, track.packets) << phones[t];
    ASSERT_GE(track.frame_timestamps.size(), frames - 1);
    for (std::size_t i = 1; i < track.frame_timestamps.size(); ++i) {
      // The step to frame i is the duration of frame i - 1, on the 90 kHz video clock: 40 ms is
      // 90000 * 0.040 = 3600 ticks and 20 ms is 1800. For i = 1 the earlier frame is unit 0, which
      // was written with 40 ms, so 3600 is expected. The parity holds only if the viewer's first
      // frame is unit 0 and none is lost in between.
      EXPECT_EQ(track.frame_timestamps[i] - track.frame_timestamps[i - 1],
                (i - 1) % 2 == 0 ? 3600U : 1800U)
          << phones[t] << " frame " << i;
    }
  }
  ASSERT_TRUE(run(close_shard_peer(*accepted->peer)));
  EXPECT_TRUE(is_peer_closed(accepted->peer->peer));
  // The peer object outlives its closing, so a late write is still a valid call; it has to report
  // an error instead of succeeding silently.
  auto after = run(
      write_shard_video_sample(*accepted->peer, "phone-a",
                               std::make_shared<const std::vector<std::uint8_t>>(units[0]), 40ms));
  EXPECT_FALSE(after);
}

TEST_F(ShardMedia, phones_beyond_the_offers_sections_write_nothing) {
  ViewerPeer viewer(ViewerOptions{.video_sections = 1, .channels = {}});
  // Two phones meet one video section, so phone-b has a track on the host but no place in the
  // answer.
  auto accepted =
      run(accept_shard_offer(viewer.make_offer(), {"phone-a", "phone-b"}, {}, kTestGathering));
  ASSERT_TRUE(accepted) << accepted.error().display();
  ASSERT_TRUE(viewer.apply_answer(accepted->answer_sdp)) << viewer.error();
  ASSERT_TRUE(run(wait_for_shard_connected(*accepted->peer, kavro::testing::kHang)));
  auto units = peers::make_h264_access_units(10);
  for (const auto& unit : units) {
    auto bytes = std::make_shared<const std::vector<std::uint8_t>>(unit);
    // A write for the phone without a section counts as success. phone-b goes first in each round,
    // so a write that blocked or failed there would show before phone-a's frame is sent.
    EXPECT_TRUE(run(write_shard_video_sample(*accepted->peer, "phone-b", bytes, 33ms)));
    EXPECT_TRUE(run(write_shard_video_sample(*accepted->peer, "phone-a", bytes, 33ms)));
  }
  ASSERT_TRUE(viewer.wait_frames(1, 5, kavro::testing::kHang));
  EXPECT_EQ(viewer.tracks().size(), 1U);
  EXPECT_EQ(viewer.tracks()[0].msid, "phone-a");
}

// Counts what reaches the host: the viewer's transport-wide feedback packets at the RTP session,
// and the feedback events that climb out of webrtcbin towards a track's payloader.
struct FeedbackCounts {
  // Atomic because the callbacks run on GStreamer's threads while the test thread polls the
  // values.
  std::atomic<int> packets{0};
  std::atomic<int> climbed{0};

  // The parameters must match the session's "on-feedback-rtcp" signal, since G_CALLBACK casts the
  // function type away and the compiler cannot check it. Both type and fbtype are compared because
  // the format number has a meaning only within its RTCP packet type.
  static void on_feedback(GObject*, guint type, guint fbtype, guint, guint, GstBuffer*,
                          gpointer self) {
    if (type == GST_RTCP_TYPE_RTPFB && fbtype == GST_RTCP_RTPFB_TYPE_TWCC)
      ++static_cast<FeedbackCounts*>(self)->packets;
  }
  static GstPadProbeReturn on_upstream_event(GstPad*, GstPadProbeInfo* info, gpointer self) {
    // An event may carry no structure, hence the null check. The structure belongs to the event
    // and is not freed here.
    const GstStructure* structure = gst_event_get_structure(GST_PAD_PROBE_INFO_EVENT(info));
    if (structure != nullptr && gst_structure_has_name(structure, kTransportFeedbackEvent))
      ++static_cast<FeedbackCounts*>(self)->climbed;
    // Lets the event travel on, so the probe observes the pipeline without changing it.
    return GST_PAD_PROBE_OK;
  }
};

TEST_F(ShardMedia, transport_feedback_ends_in_the_session_and_never_climbs_the_tracks) {
  const std::vector<std::string> phones = {"phone-a", "phone-b"};
  ViewerPeer viewer(ViewerOptions{.video_sections = phones.size(), .channels = {}});
  auto accepted = run(accept_shard_offer(viewer.make_offer(), phones, {}, kTestGathering));
  ASSERT_TRUE(accepted) << accepted.error().display();
  ASSERT_TRUE(viewer.apply_answer(accepted->answer_sdp)) << viewer.error();
  ASSERT_TRUE(run(wait_for_shard_connected(*accepted->peer, kavro::testing::kHang)));

  GstElement* webrtc = accepted->peer->peer->webrtcbin();
  gst::ObjectPtr<GstElement> rtpbin(gst_bin_get_by_name(GST_BIN(webrtc), "rtpbin"));
  ASSERT_TRUE(rtpbin);
  GObject* session = nullptr;
  // Session 0 is the one asked for. The signal hands over a reference, which g_object_unref gives
  // back at the end of the test.
  g_signal_emit_by_name(rtpbin.get(), "get-internal-session", 0U, &session);
  ASSERT_NE(session, nullptr);
  // The property is written through this pointer with its full width, so the variable has to be a
  // 64-bit guint64.
  guint64 retention = 0;
  g_object_get(session, "rtcp-feedback-retention-window", &retention, nullptr);
  EXPECT_EQ(retention, GST_CLOCK_TIME_NONE);

  FeedbackCounts counts;
  const gulong handler = g_signal_connect(session, "on-feedback-rtcp",
                                          G_CALLBACK(FeedbackCounts::on_feedback), &counts);
  std::vector<std::pair<gst::ObjectPtr<GstPad>, gulong>> probes;
  for (GList* pad = GST_ELEMENT(webrtc)->sinkpads; pad != nullptr; pad = pad->next) {
    auto* sink = GST_PAD(pad->data);
    // The element's pad list only lends its pads; the extra reference keeps each one valid until
    // its probe is removed by id.
    probes.emplace_back(gst::ref(sink),
                        gst_pad_add_probe(sink, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM,
                                          FeedbackCounts::on_upstream_event, &counts, nullptr));
  }
  // Ties the probes to the phones: with no sink pad to watch, the final count of zero would prove
  // nothing.
  ASSERT_EQ(probes.size(), phones.size());

  auto units = peers::make_h264_access_units(20);
  for (const auto& unit : units) {
    auto bytes = std::make_shared<const std::vector<std::uint8_t>>(unit);
    for (const auto& phone : phones)
      ASSERT_TRUE(run(write_shard_video_sample(*accepted->peer, phone, bytes, 50ms)));
  }
  ASSERT_TRUE(viewer.wait_frames(phones.size(), units.size() - 1, kHang));
  // Feedback is handled in order on one thread: once the second packet is counted, whatever the
  // first would have sent upstream has passed the probes.
  const bool answered = kavro::testing::eventually([&] { return counts.packets.load() >= 2; });

  // The result is kept in `answered` so that the callbacks are detached before it is asserted: a
  // failing ASSERT returns from the test, and both callbacks hold the address of `counts` on this
  // stack frame.
  g_signal_handler_disconnect(session, handler);
  g_object_unref(session);
  for (auto& [pad, probe] : probes)
    gst_pad_remove_probe(pad.get(), probe);
  ASSERT_TRUE(answered) << "the viewer sent no transport-wide feedback";
  // Zero counts only together with the assertion above, which shows that feedback did arrive at
  // the session.
  EXPECT_EQ(counts.climbed.load(), 0);
  ASSERT_TRUE(run(close_shard_peer(*accepted->peer)));
}

} // namespace
} // namespace kavro::webrtc

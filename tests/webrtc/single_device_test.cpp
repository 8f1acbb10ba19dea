/*
 * Checks the peer that serves one device: a video track, an audio track and a control channel.
 * answer() runs answer_preview_offer for the tests that need only the answer, while connect() also
 * applies it at the viewer and waits for the connection, which the media and control tests
 * require. Media is written through the peer and judged by the viewer's recorded tracks; control
 * messages go the other way and are read from the peer's bounded queue. The refusals mirror those
 * of the shard peer, with a smaller size limit and without the name of the failing step in the
 * text.
 */
#include "tests/support/waiting.hpp"
#include "tests/webrtc/support.hpp"
#include "webrtc/connection.hpp"
#include "webrtc/detail/channel_routing.hpp"
#include "webrtc/detail/peer_connection.hpp"
#include "webrtc/sample_writing.hpp"
#include "webrtc/single_device_peer.hpp"

#include <gtest/gtest.h>

namespace kavro::webrtc {
namespace {

using namespace testing;
using peers::ViewerOptions;
using peers::ViewerPeer;
using Bytes = std::vector<std::uint8_t>;

// Gives an offer with three sections in the order video, audio, data, which the tests rely on when
// they index sections and tracks.
ViewerOptions single_viewer(std::vector<std::string> channels = {"zelt-control-v1"}) {
  return ViewerOptions{.video_sections = 1, .audio_section = true, .channels = std::move(channels)};
}

// The parentheses select the constructor for `size` copies of one value. The content is not meant
// to be decodable; only the length matters to the callers.
SampleBytes bytes_of(std::size_t size) {
  return std::make_shared<const Bytes>(size, static_cast<std::uint8_t>(0x41));
}

class SingleDevice : public TransportTest {
protected:
  TransportResult<SingleDevicePeer> answer(const std::string& offer,
                                           std::vector<IceServer> servers = {}) {
    return run(answer_preview_offer(offer, std::move(servers), kTestGathering));
  }

  // A single-device peer connected to `viewer`.
  std::optional<SingleDevicePeer> connect(ViewerPeer& viewer) {
    // A failed answer or a refused one yields nullopt, so callers must assert the result before
    // using it. A connection that does not come up is recorded as a failure, but the peer is still
    // returned.
    auto answered = answer(viewer.make_offer());
    EXPECT_TRUE(answered) << answered.error().display();
    if (!answered || !viewer.apply_answer(answered->answer_sdp))
      return std::nullopt;
    auto connected = run(wait_for_peer_connected(answered->peer, kavro::testing::kHang));
    EXPECT_TRUE(connected) << connected.error().display();
    // The explicit move is needed because the return type differs from that of `answered`, and it
    // hands the only peer over to the caller.
    return std::move(*answered);
  }
};

TEST_F(SingleDevice, refuses_offers_outside_the_size_and_json_rules_before_building) {
  struct Case {
    std::string offer;
    std::string text;
  };
  // The size limit is 262144 bytes, half of what the shard peer takes, so 262145 is the first size
  // refused. In the third case the object fills 28 columns and the stray x is the 29th.
  const std::vector<Case> cases = {
      {"", "SDP size is invalid"},
      {std::string(262145, ' '), "SDP size is invalid"},
      {R"({"type":"offer","sdp":"v=0"}x)", "trailing characters at line 1 column 29"},
      {"[]", "invalid length 0, expected struct RTCSessionDescription with 2 elements at line 1 "
             "column 2"},
  };
  for (const auto& c : cases) {
    auto answered = answer(c.offer);
    ASSERT_FALSE(answered) << c.offer.substr(0, 40);
    EXPECT_EQ(answered.error(), TransportError::invalid_offer(c.text));
    // The kind's own prefix is added by display() and is not stored in the text.
    EXPECT_EQ(answered.error().display(), "invalid WebRTC offer: " + c.text);
  }
  EXPECT_EQ(live_peer_connections(), 0U);
}

TEST_F(SingleDevice, answers_the_largest_offer_followed_by_white_space) {
  ViewerPeer viewer(single_viewer());
  std::string offer = viewer.make_offer() + "\n";
  // Starts after a line feed and cycles through the four JSON white space characters until the
  // limit is met exactly. If the offer were already longer, the loop would not run and the next
  // check would fail.
  while (offer.size() < kMaxSingleOfferBytes)
    offer += "\t \r\n"[offer.size() % 4];
  ASSERT_EQ(offer.size(), kMaxSingleOfferBytes);
  auto answered = answer(offer);
  ASSERT_TRUE(answered) << answered.error().display();
  EXPECT_TRUE(answered->answer_sdp.starts_with(R"({"type":"answer","sdp":"v=0)"));
}

TEST_F(SingleDevice, names_the_tracks_and_carries_the_stack_text_alone) {
  ViewerPeer viewer(single_viewer());
  auto answered = answer(viewer.make_offer());
  ASSERT_TRUE(answered) << answered.error().display();
  auto sections = media_sections(sdp_of(answered->answer_sdp));
  ASSERT_EQ(sections.size(), 3U);
  EXPECT_EQ(sections[0][0], "m=video 9 UDP/TLS/RTP/SAVPF 102");
  // Both tracks share the stream "zelt-host" and differ in the track id, so a viewer can group
  // picture and sound.
  EXPECT_TRUE(has_line(sections[0], "a=msid:zelt-host android-screen"));
  EXPECT_EQ(sections[1][0], "m=audio 9 UDP/TLS/RTP/SAVPF 111");
  EXPECT_TRUE(has_line(sections[1], "a=msid:zelt-host android-audio"));
  EXPECT_TRUE(has_line(sections[1], "a=rtpmap:111 OPUS/48000/2"));
  // Only the shard answer raises the data channel's message size.
  EXPECT_EQ(count_prefix(sections[2], "a=max-message-size:"), 0U);

  // This section has no ICE credentials, so the JSON is accepted and the stack refuses the
  // description. Unlike the shard peer's error, the text must not begin with or contain the step's
  // name.
  auto refused = answer(write_session_description(
      {SdpType::Offer,
       "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nm=video 9 UDP/TLS/RTP/SAVPF 102\r\n"
       "c=IN IP4 0.0.0.0\r\na=mid:0\r\na=rtpmap:102 H264/90000\r\n"}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, TransportError::Kind::Negotiation);
  EXPECT_FALSE(refused.error().text.empty());
  EXPECT_EQ(refused.error().text.find("set_remote_description"), std::string::npos);
  EXPECT_TRUE(refused.error().display().starts_with("WebRTC negotiation failed: "));
}

TEST_F(SingleDevice, decodes_video_and_audio_with_timestamps_advancing_by_duration) {
  ViewerPeer viewer(single_viewer());
  auto peer = connect(viewer);
  ASSERT_TRUE(peer);
  auto units = peers::make_h264_access_units(20);
  auto packets = peers::make_opus_packets(20);
  ASSERT_EQ(units.size(), 20U);
  ASSERT_GE(packets.size(), 20U);
  for (std::size_t i = 0; i < 20; ++i) {
    // Video durations alternate while audio stays at 20 ms, so the timestamps show that each track
    // advances by its own samples and clock.
    auto video = run(write_h264_sample(*peer, std::make_shared<const Bytes>(units[i]),
                                       i % 2 == 0 ? 40ms : 20ms));
    ASSERT_TRUE(video) << video.error().display();
    auto audio = run(write_opus_sample(*peer, std::make_shared<const Bytes>(packets[i]), 20ms));
    ASSERT_TRUE(audio) << audio.error().display();
  }
  // Ten of the twenty samples on both tracks are enough for the checks on timestamp steps.
  ASSERT_TRUE(viewer.wait_frames(2, 10, kavro::testing::kHang));
  auto tracks = viewer.tracks();
  ASSERT_EQ(tracks.size(), 2U);
  EXPECT_EQ(tracks[0].kind, "video");
  EXPECT_EQ(tracks[0].msid, "zelt-host");
  EXPECT_EQ(tracks[1].kind, "audio");
  const auto& video = tracks[0].frame_timestamps;
  ASSERT_GE(video.size(), 10U);
  for (std::size_t i = 1; i < video.size(); ++i) {
    // The step to frame i reflects the duration of the frame before it, on a 90 kHz clock: 40 ms
    // gives 3600 and 20 ms gives 1800.
    EXPECT_EQ(video[i] - video[i - 1], (i - 1) % 2 == 0 ? 3600U : 1800U) << i;
  }
  const auto& audio = tracks[1].frame_timestamps;
  ASSERT_GE(audio.size(), 10U);
  for (std::size_t i = 1; i < audio.size(); ++i)
    EXPECT_EQ(audio[i] - audio[i - 1], 960U) << i;
}

TEST_F(SingleDevice, bounds_sample_sizes) {
  ViewerPeer viewer(single_viewer());
  // The viewer never applies this answer, so the peer is not connected; samples of a permitted
  // size are accepted all the same.
  auto answered = answer(viewer.make_offer());
  ASSERT_TRUE(answered) << answered.error().display();
  // The limits are inclusive: 4194304 bytes (4 MiB) for a video sample and 262144 (256 KiB) for an
  // audio packet. One byte more is refused below.
  EXPECT_TRUE(run(write_h264_sample(*answered, bytes_of(4194304), 33ms)));
  EXPECT_TRUE(run(write_opus_sample(*answered, bytes_of(262144), 20ms)));
  const auto h264 = TransportError::media_write("invalid H.264 NAL length");
  const auto opus = TransportError::media_write("invalid Opus packet length");
  EXPECT_EQ(run(write_h264_sample(*answered, bytes_of(4194305), 33ms)).error(), h264);
  EXPECT_EQ(run(write_h264_sample(*answered, bytes_of(0), 33ms)).error(), h264);
  // A null buffer gives the same error as an empty one and must not be dereferenced.
  EXPECT_EQ(run(write_h264_sample(*answered, nullptr, 33ms)).error(), h264);
  EXPECT_EQ(run(write_opus_sample(*answered, bytes_of(262145), 20ms)).error(), opus);
  EXPECT_EQ(run(write_opus_sample(*answered, bytes_of(0), 20ms)).error(), opus);
  EXPECT_EQ(h264.display(), "WebRTC media write failed: invalid H.264 NAL length");
}

TEST_F(SingleDevice, forwards_control_payloads_up_to_the_limit_and_drops_past_a_full_queue) {
  ViewerPeer viewer(
      single_viewer({"zelt-control-v1", "zelt-shard-control-v1", "zelt-shard-file-v1", "other"}));
  auto peer = connect(viewer);
  ASSERT_TRUE(peer);
  // The host closes every channel whose label it does not serve here, including those that belong
  // to the shard peer.
  for (const char* label : {"zelt-shard-control-v1", "zelt-shard-file-v1", "other"}) {
    EXPECT_TRUE(viewer.wait_channel_closed(label, kavro::testing::kHang)) << label;
  }
  ASSERT_TRUE(viewer.wait_channel_open("zelt-control-v1", kavro::testing::kHang));
  ASSERT_TRUE(viewer.send("zelt-control-v1", Bytes(16384, 'a')));
  // One byte over the payload limit: it is counted as dropped and takes no place in the queue.
  ASSERT_TRUE(viewer.send("zelt-control-v1", Bytes(16385, 'b')));
  ASSERT_TRUE(viewer.send("zelt-control-v1", Bytes{'t'}, true));
  // Together with the two accepted messages before it, this loop overfills the queue by exactly
  // two. Nothing is received meanwhile, so no place becomes free. With 256 places the numbers run
  // from 0 to 255 and fit a byte without repeating.
  for (std::size_t i = 0; i < kSingleControlQueueCapacity; ++i) {
    ASSERT_TRUE(viewer.send("zelt-control-v1", Bytes{static_cast<std::uint8_t>(i)}));
  }
  // Messages of one channel are handled in order: once the last two numbered ones (and the
  // oversized one) are counted as lost, every message sent has been handled.
  ASSERT_TRUE(
      async::testing::eventually([&] { return peer->dropped_control_messages->load() == 3; }));
  EXPECT_EQ(peer->control_messages.size(), kSingleControlQueueCapacity);
  // Room for every message before it is taken: the queue holds 16384 bytes, "t" and the first
  // 254 numbered messages; the rest were dropped. The channel stays open.
  auto first = peer->control_messages.try_recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, Bytes(16384, 'a'));
  EXPECT_EQ(peer->control_messages.try_recv().value(), Bytes{'t'});
  // Stops two short of the capacity, since the first two places were taken by the messages already
  // read. The order and values show that the newest messages were dropped, not the oldest.
  for (std::size_t i = 0; i + 2 < kSingleControlQueueCapacity; ++i) {
    EXPECT_EQ(peer->control_messages.try_recv().value(), Bytes{static_cast<std::uint8_t>(i)});
  }
  EXPECT_FALSE(peer->control_messages.try_recv());
  // Draining the queue makes room again, so a message sent after the losses is delivered.
  ASSERT_TRUE(viewer.send("zelt-control-v1", Bytes{'z'}));
  ASSERT_TRUE(async::testing::eventually([&] { return peer->control_messages.size() == 1; }));
  EXPECT_EQ(peer->control_messages.try_recv().value(), Bytes{'z'});
}

} // namespace
} // namespace kavro::webrtc

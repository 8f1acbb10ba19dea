#include "tests/support/waiting.hpp"
#include "tests/webrtc/support.hpp"
#include "webrtc/connection.hpp"
#include "webrtc/sample_writing.hpp"
#include "webrtc/shard_peer.hpp"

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
  auto accepted = run(accept_shard_offer(viewer.make_offer(), phones, {}, kTestGathering));
  ASSERT_TRUE(accepted) << accepted.error().display();
  ASSERT_TRUE(viewer.apply_answer(accepted->answer_sdp)) << viewer.error();
  auto connected = run(wait_for_shard_connected(*accepted->peer, kavro::testing::kHang));
  ASSERT_TRUE(connected) << connected.error().display();

  const std::size_t frames = 30;
  auto units = peers::make_h264_access_units(frames);
  ASSERT_EQ(units.size(), frames);
  for (std::size_t i = 0; i < frames; ++i) {
    auto unit = std::make_shared<const std::vector<std::uint8_t>>(units[i]);
    for (const auto& phone : phones) {
      auto written =
          run(write_shard_video_sample(*accepted->peer, phone, unit, i % 2 == 0 ? 40ms : 20ms));
      ASSERT_TRUE(written) << written.error().display();
    }
  }
  ASSERT_TRUE(viewer.wait_frames(phones.size(), frames - 1, kHang));
  auto tracks = viewer.tracks();
  ASSERT_EQ(tracks.size(), phones.size());
  for (std::size_t t = 0; t < phones.size(); ++t) {
    const auto& track = tracks[t];
    EXPECT_EQ(track.msid, phones[t]);
    for (int payload_type : track.payload_types)
      ASSERT_EQ(payload_type, 102);
    EXPECT_EQ(track.packets_with_twcc, track.packets) << phones[t];
    ASSERT_GE(track.frame_timestamps.size(), frames - 1);
    for (std::size_t i = 1; i < track.frame_timestamps.size(); ++i) {
      EXPECT_EQ(track.frame_timestamps[i] - track.frame_timestamps[i - 1],
                (i - 1) % 2 == 0 ? 3600U : 1800U)
          << phones[t] << " frame " << i;
    }
  }
  ASSERT_TRUE(run(close_shard_peer(*accepted->peer)));
  EXPECT_TRUE(is_peer_closed(accepted->peer->peer));
  auto after = run(
      write_shard_video_sample(*accepted->peer, "phone-a",
                               std::make_shared<const std::vector<std::uint8_t>>(units[0]), 40ms));
  EXPECT_FALSE(after);
}

TEST_F(ShardMedia, phones_beyond_the_offers_sections_write_nothing) {
  ViewerPeer viewer(ViewerOptions{.video_sections = 1, .channels = {}});
  auto accepted =
      run(accept_shard_offer(viewer.make_offer(), {"phone-a", "phone-b"}, {}, kTestGathering));
  ASSERT_TRUE(accepted) << accepted.error().display();
  ASSERT_TRUE(viewer.apply_answer(accepted->answer_sdp)) << viewer.error();
  ASSERT_TRUE(run(wait_for_shard_connected(*accepted->peer, kavro::testing::kHang)));
  auto units = peers::make_h264_access_units(10);
  for (const auto& unit : units) {
    auto bytes = std::make_shared<const std::vector<std::uint8_t>>(unit);
    EXPECT_TRUE(run(write_shard_video_sample(*accepted->peer, "phone-b", bytes, 33ms)));
    EXPECT_TRUE(run(write_shard_video_sample(*accepted->peer, "phone-a", bytes, 33ms)));
  }
  ASSERT_TRUE(viewer.wait_frames(1, 5, kavro::testing::kHang));
  EXPECT_EQ(viewer.tracks().size(), 1U);
  EXPECT_EQ(viewer.tracks()[0].msid, "phone-a");
}

} // namespace
} // namespace kavro::webrtc

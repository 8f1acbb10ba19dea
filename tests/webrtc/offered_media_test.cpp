#include "webrtc/detail/offered_media.hpp"

#include <gtest/gtest.h>
#include <string>

namespace kavro::webrtc {
namespace {

// One video section offering `codecs` ("<pt> <rtpmap>|<fmtp>" each).
std::vector<OfferedMedia> video_offer(const std::vector<std::string>& codecs) {
  std::string formats;
  std::string attributes;
  for (const auto& codec : codecs) {
    auto blank = codec.find(' ');
    auto bar = codec.find('|');
    std::string pt = codec.substr(0, blank);
    formats += " " + pt;
    attributes += "a=rtpmap:" + pt + " " + codec.substr(blank + 1, bar - blank - 1) + "\r\n";
    if (bar != std::string::npos)
      attributes += "a=fmtp:" + pt + " " + codec.substr(bar + 1) + "\r\n";
    attributes += "a=rtcp-fb:" + pt + " nack\r\na=rtcp-fb:" + pt + " goog-lntf\r\n";
  }
  std::string sdp = "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nm=video 9 UDP/TLS/RTP/SAVPF" +
                    formats + "\r\na=extmap:5 " + kTransportWideCcUri + "\r\n" + attributes;
  GstSDPMessage* message = nullptr;
  EXPECT_EQ(gst_sdp_message_new_from_text(sdp.c_str(), &message), GST_SDP_OK);
  auto media = read_offered_media(*message);
  gst_sdp_message_free(message);
  return media;
}

TEST(OfferedMedia, chooses_the_first_h264_form_the_host_registers) {
  struct Case {
    const char* name;
    std::vector<std::string> codecs;
    std::optional<int> chosen;
  };
  const std::vector<Case> cases = {
      {"VP8 before H.264",
       {"96 VP8/90000", "102 H264/90000|packetization-mode=1;profile-level-id=42001f"},
       102},
      {"main profile skipped",
       {"100 H264/90000|packetization-mode=1;profile-level-id=4d001f",
        "125 h264/90000|profile-level-id=42E01F;packetization-mode=1"},
       125},
      {"another level of a registered profile",
       {"99 H264/90000|packetization-mode=1;profile-level-id=42e034"},
       99},
      {"no packetization mode means mode 0", {"97 H264/90000|profile-level-id=42001f"}, 97},
      {"constrained high is not registered",
       {"98 H264/90000|packetization-mode=1;profile-level-id=640c1f"},
       std::nullopt},
      {"high profile mode 0 is not registered",
       {"98 H264/90000|packetization-mode=0;profile-level-id=640032"},
       std::nullopt},
      {"no profile", {"98 H264/90000|packetization-mode=1"}, std::nullopt},
      {"wrong clock rate",
       {"98 H264/48000|packetization-mode=1;profile-level-id=42001f"},
       std::nullopt},
      {"no H.264", {"96 VP8/90000", "98 VP9/90000"}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto media = video_offer(c.codecs);
    ASSERT_EQ(media.size(), 1U) << c.name;
    auto chosen = choose_h264(media[0]);
    EXPECT_EQ(chosen ? std::optional<int>(chosen->payload_type) : std::nullopt, c.chosen) << c.name;
    if (chosen) {
      EXPECT_EQ(chosen->clock_rate, 90000);
      EXPECT_EQ(chosen->transport_wide_cc_id, 5);
      // Only the feedback the host's RTP stack answers to.
      EXPECT_EQ(chosen->feedback, std::vector<std::string>{"nack"}) << c.name;
    }
  }
}

TEST(OfferedMedia, chooses_opus_only_at_48000_hz_with_two_channels) {
  const std::string sdp =
      "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 109 111 0\r\n"
      "a=rtpmap:109 opus/48000\r\na=rtpmap:111 opus/48000/2\r\na=fmtp:111 minptime=10\r\n"
      "a=rtpmap:0 PCMU/8000\r\n";
  GstSDPMessage* message = nullptr;
  ASSERT_EQ(gst_sdp_message_new_from_text(sdp.c_str(), &message), GST_SDP_OK);
  auto media = read_offered_media(*message);
  gst_sdp_message_free(message);
  ASSERT_EQ(media.size(), 1U);
  EXPECT_EQ(media[0].kind, MediaKind::Audio);
  auto chosen = choose_opus(media[0]);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->payload_type, 111);
  EXPECT_FALSE(choose_h264(media[0]));
}

} // namespace
} // namespace kavro::webrtc

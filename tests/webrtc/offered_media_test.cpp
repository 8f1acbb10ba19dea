#include "tests/webrtc/support.hpp"
#include "webrtc/detail/offered_media.hpp"
#include "webrtc/shard_peer.hpp"

#include <gtest/gtest.h>
#include <string>

namespace kavro::webrtc {
namespace {

std::vector<OfferedMedia> read_sdp_text(const std::string& sdp) {
  GstSDPMessage* message = nullptr;
  EXPECT_EQ(gst_sdp_message_new_from_text(sdp.c_str(), &message), GST_SDP_OK);
  auto media = read_offered_media(*message);
  gst_sdp_message_free(message);
  return media;
}

// One video section offering `codecs` ("<pt> <rtpmap>|<fmtp>" each), with the transport-wide
// sequence number extension under `extension_id`.
std::vector<OfferedMedia> video_offer(const std::vector<std::string>& codecs,
                                      const std::string& extension_id = "5") {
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
                    formats + "\r\na=extmap:" + extension_id + " " + kTransportWideCcUri + "\r\n" +
                    attributes;
  return read_sdp_text(sdp);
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
  auto media = read_sdp_text(sdp);
  ASSERT_EQ(media.size(), 1U);
  EXPECT_EQ(media[0].kind, MediaKind::Audio);
  auto chosen = choose_opus(media[0]);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->payload_type, 111);
  EXPECT_FALSE(choose_h264(media[0]));
}

// The caps field a payloader would be given for `codec`, as text; empty when it has none.
std::string caps_field(const ChosenCodec& codec, const std::string& field) {
  gst_init(nullptr, nullptr); // caps need GStreamer's types; no peer was built yet
  auto caps = payloader_caps(codec, 1);
  const GstStructure* structure = gst_caps_get_structure(caps.get(), 0);
  const GValue* value = gst_structure_get_value(structure, field.c_str());
  if (value == nullptr)
    return {};
  gchar* text = gst_value_serialize(value);
  std::string result = text != nullptr ? text : "";
  g_free(text);
  return result;
}

TEST(OfferedMedia, skips_payload_types_outside_seven_bits_as_unusable_codecs) {
  struct Case {
    const char* payload_type;
    std::optional<int> chosen;
  };
  const std::vector<Case> cases = {
      {"0", 0},
      {"127", 127},
      {"128", std::nullopt},
      {"-1", std::nullopt},
      {"300", std::nullopt},
      // Too large for an int; read modulo 2^32 it would be 102.
      {"4294967398", std::nullopt},
      {"99999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    auto media = video_offer(
        {std::string(c.payload_type) + " H264/90000|packetization-mode=1;profile-level-id=42e01f"});
    ASSERT_EQ(media.size(), 1U) << c.payload_type;
    auto chosen = choose_h264(media[0]);
    EXPECT_EQ(chosen ? std::optional<int>(chosen->payload_type) : std::nullopt, c.chosen)
        << c.payload_type;
    if (chosen) {
      EXPECT_EQ(caps_field(*chosen, "payload"), c.payload_type);
    } else {
      EXPECT_TRUE(media[0].codecs.empty()) << c.payload_type;
    }
  }
  // An unusable entry does not hide a usable one after it.
  auto media = video_offer({"300 H264/90000|packetization-mode=1;profile-level-id=42e01f",
                            "109 H264/90000|packetization-mode=1;profile-level-id=42e01f"});
  ASSERT_EQ(media.size(), 1U);
  auto chosen = choose_h264(media[0]);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->payload_type, 109);
}

TEST(OfferedMedia, leaves_out_a_transport_wide_extension_whose_id_has_no_encoding) {
  struct Case {
    const char* id;
    std::optional<int> read;
  };
  const std::vector<Case> cases = {
      {"0", std::nullopt},
      {"1", 1},
      {"255", 255},
      {"256", std::nullopt},
      {"-3", std::nullopt},
      {"7/sendonly", 7},
      {"4294967301", std::nullopt},
      {"99999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    auto media = video_offer({"102 H264/90000|packetization-mode=1;profile-level-id=42001f"}, c.id);
    ASSERT_EQ(media.size(), 1U) << c.id;
    EXPECT_EQ(media[0].transport_wide_cc_id, c.read) << c.id;
    auto chosen = choose_h264(media[0]);
    ASSERT_TRUE(chosen) << c.id;
    for (int id : {0, 255, 256, -3, 5}) {
      bool expected = c.read == id;
      EXPECT_EQ(!caps_field(*chosen, "extmap-" + std::to_string(id)).empty(), expected) << c.id;
    }
    if (c.read) {
      EXPECT_EQ(caps_field(*chosen, "extmap-" + std::to_string(*c.read)), kTransportWideCcUri);
    }
  }
}

class OfferNumbers : public testing::TransportTest {};

// The viewer's offer with its only H.264 payload type renumbered.
std::string renumbered_offer(const std::string& offer, const std::string& from,
                             const std::string& to) {
  auto description = read_session_description(offer);
  EXPECT_TRUE(description);
  std::string sdp = description->sdp;
  for (const std::string& pattern : {":" + from + " ", " " + from + "\r\n"}) {
    std::string replacement = pattern;
    replacement.replace(pattern.find(from), from.size(), to);
    for (auto at = sdp.find(pattern); at != std::string::npos;
         at = sdp.find(pattern, at + replacement.size())) {
      sdp.replace(at, pattern.size(), replacement);
    }
  }
  EXPECT_EQ(sdp.find(":" + from + " "), std::string::npos);
  return write_session_description(SessionDescription{description->type, sdp});
}

TEST_F(OfferNumbers, answers_an_offer_whose_only_h264_has_a_payload_type_past_127_as_unsupported) {
  peers::ViewerOptions options;
  options.video_caps =
      "application/x-rtp,media=video,encoding-name=H264,payload=102,clock-rate=90000,"
      "packetization-mode=(string)1,profile-level-id=(string)42e01f";
  peers::ViewerPeer viewer(options);
  auto offer = renumbered_offer(viewer.make_offer(), "102", "300");
  ASSERT_NE(sdp_of(offer).find("a=rtpmap:300 H264/90000"), std::string::npos) << offer;
  auto accepted = run(accept_shard_offer(offer, {"phone-a"}, {}, testing::kTestGathering));
  ASSERT_FALSE(accepted);
  EXPECT_EQ(accepted.error(),
            TransportError::negotiation(
                "create_answer: no supported H.264 payload type in the offer's video m-line 0"));
}

} // namespace
} // namespace kavro::webrtc

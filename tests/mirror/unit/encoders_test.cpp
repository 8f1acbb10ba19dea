// Reading a phone's H.264 encoders out of the server's listing.
#include "mirror/encoders.hpp"

#include <gtest/gtest.h>

namespace kavro::mirror {
namespace {

using Encoders = std::vector<VideoEncoderInfo>;

// Feeds literal listing text to parse_video_encoders and compares the whole returned vector, so a
// missing, extra or reordered entry fails. An entry needs the h264 codec word and a usable encoder
// name on the same line; (hw) and (sw) give its kind, and a line with neither leaves the kind
// empty. In this first listing c2.qti.avc.encoder comes twice, and the entry made first stands as
// "hardware".
TEST(encoder_listing, takes_h264_lines_in_order_with_their_kind) {
  const auto found = parse_video_encoders(
      "[server] INFO: List of video encoders:\r\n"
      "    --video-codec=h264 --video-encoder=c2.qti.avc.encoder    (hw) [vendor]\r\n"
      "    --video-codec=h265 --video-encoder=c2.qti.hevc.encoder   (hw)\n"
      "    --video-codec=h264 --video-encoder='OMX.google.h264.encoder'    (sw)\n"
      "    --video-codec=h264 --video-encoder=c2.qti.avc.encoder    (sw)\n"
      "    --video-codec=h264 --video-encoder=\"plain_enc\"\n");
  const Encoders expected{{"c2.qti.avc.encoder", "hardware"},
                          {"OMX.google.h264.encoder", "software"},
                          {"plain_enc", std::nullopt}};
  EXPECT_EQ(found, expected);
}

// The first seven lines are each refused for a reason of their own, such as a non-ASCII letter or
// a quote that never closes. The last line shows that reading goes on after them.
TEST(encoder_listing, drops_names_it_could_not_pass_on_safely) {
  const auto found =
      parse_video_encoders("--video-codec=h264 --video-encoder='has blank' (hw)\n"
                           "--video-codec=h264 --video-encoder='n\xC3\xA4me' (hw)\n"
                           "--video-codec=h264 --video-encoder='' (hw)\n"
                           "--video-codec=h264 --video-encoder=x;rm (hw)\n"
                           "--video-codec=h264 no encoder word (hw)\n"
                           "--video-encoder=no.codec.word (hw)\n"
                           "--video-codec=h264 --video-encoder='unterminated.name (sw)\n"
                           "--video-codec=h264 --video-encoder=ok-1\n");
  const Encoders expected{{"ok-1", std::nullopt}};
  EXPECT_EQ(found, expected);
}

TEST(encoder_listing, text_without_encoder_lines_gives_none) {
  EXPECT_TRUE(parse_video_encoders("").empty());
  EXPECT_TRUE(parse_video_encoders("Aborted\n").empty());
}

} // namespace
} // namespace kavro::mirror

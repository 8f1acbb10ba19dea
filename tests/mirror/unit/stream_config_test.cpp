// The safety limits of the capture settings, checked in their fixed order.
#include "mirror/stream_config.hpp"

#include <functional>
#include <gtest/gtest.h>
#include <string>

namespace kavro::mirror {
namespace {

// Starts from settings that pass the checks, changes them row by row and expects either acceptance
// or one exact refusal. Limits are tested in pairs, the last accepted value beside the first
// refused one, so a bound moved by one fails. Video refusals are compared as full text and audio
// refusals by their detail alone.
VideoStreamConfig good_video() {
  return {.adb_serial = "emulator-5554",
          .video_encoder = std::nullopt,
          .startup_timeout = {},
          .bit_rate = 4000000,
          .max_size = 1080,
          .max_fps = 60,
          .key_frame_interval = 2};
}

TEST(stream_config, video_limits_accept_their_ends_and_refuse_past_them) {
  struct Case {
    const char* name;
    std::function<void(VideoStreamConfig&)> change;
    const char* refusal; // null: accepted
  };
  // The accepted ranges that the rows pin down are 1 to 120 for the frame rate and 100000 to
  // 50000000 for the bit rate; a key frame interval of 10 passes and 11 does not.
  const Case cases[] = {
      {"as is", [](auto&) {}, nullptr},
      {"blank serial", [](auto& c) { c.adb_serial = " \t"; }, "empty adb serial"},
      {"size 0", [](auto& c) { c.max_size = 0; }, "invalid video dimensions or fps"},
      {"size 65535", [](auto& c) { c.max_size = 65535; }, nullptr},
      {"fps 0", [](auto& c) { c.max_fps = 0; }, "invalid video dimensions or fps"},
      {"fps 1", [](auto& c) { c.max_fps = 1; }, nullptr},
      {"fps 120", [](auto& c) { c.max_fps = 120; }, nullptr},
      {"fps 121", [](auto& c) { c.max_fps = 121; }, "invalid video dimensions or fps"},
      {"bit rate 99999", [](auto& c) { c.bit_rate = 99999; }, "video bitrate outside safe range"},
      {"bit rate 100000", [](auto& c) { c.bit_rate = 100000; }, nullptr},
      {"bit rate 50000000", [](auto& c) { c.bit_rate = 50000000; }, nullptr},
      {"bit rate 50000001", [](auto& c) { c.bit_rate = 50000001; },
       "video bitrate outside safe range"},
      {"interval 0", [](auto& c) { c.key_frame_interval = 0; },
       "key frame interval outside safe range"},
      {"interval 10", [](auto& c) { c.key_frame_interval = 10; }, nullptr},
      {"interval 11", [](auto& c) { c.key_frame_interval = 11; },
       "key frame interval outside safe range"},
      {"empty encoder", [](auto& c) { c.video_encoder = ""; }, "invalid video encoder name"},
      {"encoder with a blank", [](auto& c) { c.video_encoder = "a b"; },
       "invalid video encoder name"},
      {"encoder name", [](auto& c) { c.video_encoder = "OMX.google-h264_1"; }, nullptr},
      // The first refusal wins: the serial comes before everything else.
      {"two faults",
       [](auto& c) {
         c.adb_serial = "";
         // A bit rate of 1 would be refused by itself with another message, so the text that comes
         // back tells which check ran first.
         c.bit_rate = 1;
       },
       "empty adb serial"},
  };
  for (const auto& c : cases) {
    // Each row gets a fresh configuration; with a shared one, the faults of earlier rows would
    // carry over into later ones.
    auto config = good_video();
    c.change(config);
    const auto checked = validate_video_stream_config(config);
    if (c.refusal == nullptr) {
      EXPECT_TRUE(checked) << c.name;
    } else {
      // The error is read next and exists only after a refusal, so an unexpected acceptance has to
      // end the test here.
      ASSERT_FALSE(checked) << c.name;
      // text() puts the general failure sentence before the reason, while the audio test below
      // compares detail, which is the bare reason.
      EXPECT_EQ(checked.error().text(),
                std::string("video stream did not become ready: ") + c.refusal)
          << c.name;
    }
  }
}

TEST(stream_config, audio_bit_rate_accepts_32000_to_512000) {
  for (const std::uint32_t rate : {32000u, 512000u}) {
    EXPECT_TRUE(validate_audio_stream_config({"s", {}, rate})) << rate;
  }
  for (const std::uint32_t rate : {31999u, 512001u}) {
    const auto checked = validate_audio_stream_config({"s", {}, rate});
    ASSERT_FALSE(checked) << rate;
    EXPECT_EQ(checked.error().detail, "audio bitrate outside safe range");
  }
  // 64000 lies inside the accepted range, so the blank serial is the one thing left to refuse: two
  // blanks count as empty.
  EXPECT_EQ(validate_audio_stream_config({"  ", {}, 64000}).error().detail, "empty adb serial");
}

} // namespace
} // namespace kavro::mirror

// The server's launch line and option sets, and the identifiers in them.
#include "mirror/launch_options.hpp"

#include <gtest/gtest.h>
#include <set>
#include <string>
#include <vector>

namespace kavro::mirror {
namespace {

using Words = std::vector<std::string>;

// Checks the word lists the server is launched with, where position counts as much as content:
// whole vectors are compared, or fixed indexes after a size check. A session id is a number that
// becomes eight hex digits in the scid word and in the socket name. launch_words puts a fixed head
// of five words before the option set it is given, and launch_line joins the same words with
// blanks.
TEST(launch_options, session_identifier_is_eight_lower_case_hex_digits) {
  EXPECT_EQ(session_id_text(1), "00000001");
  EXPECT_EQ(session_id_text(255), "000000ff");
  EXPECT_EQ(session_id_text(2147483647), "7fffffff");
  EXPECT_EQ(session_socket_name(255), "localabstract:scrcpy_000000ff");
}

TEST(launch_options, drawn_identifiers_stay_within_one_to_2147483647) {
  std::set<std::uint32_t> seen;
  for (int i = 0; i < 1000; ++i) {
    const auto id = draw_session_id();
    // The upper bound is 0x7fffffff, the largest signed 32-bit value, so the top bit of an id
    // stays clear; zero is excluded as well.
    EXPECT_GE(id, 1u);
    EXPECT_LE(id, 2147483647u);
    seen.insert(id);
  }
  // Chance repeats are allowed for, yet with 1000 even draws from about two thousand million
  // values even one repeat is rare. Ten or more would mean the ids hardly vary.
  EXPECT_GT(seen.size(), 990u);
}

TEST(launch_options, launch_line_names_the_phone_file_class_and_version_first) {
  const Words expected{"CLASSPATH=/data/local/tmp/zelt-scrcpy-server.jar",
                       "app_process",
                       "/",
                       "com.genymobile.scrcpy.Server",
                       "3.3.4",
                       "log_level=info",
                       "list_encoders=true",
                       "cleanup=false"};
  EXPECT_EQ(launch_words(encoder_listing_options()), expected);
  EXPECT_EQ(launch_line({"a=1", "b=2"}),
            "CLASSPATH=/data/local/tmp/zelt-scrcpy-server.jar app_process / "
            "com.genymobile.scrcpy.Server 3.3.4 a=1 b=2");
}

TEST(launch_options, control_sets_differ_only_in_clipboard_autosync) {
  const Words persistent{"scid=000000ff",
                         "log_level=warn",
                         "tunnel_forward=true",
                         "video=false",
                         "audio=false",
                         "control=true",
                         "clipboard_autosync=true",
                         "cleanup=false",
                         "send_device_meta=false",
                         "send_dummy_byte=true"};
  // 255 is ff in hex, padded to eight digits in the scid word.
  EXPECT_EQ(persistent_control_options(255), persistent);
  Words temporary = persistent;
  // Index 6 is the autosync word. All other words are copied from the persistent set, so a change
  // made to just one of the two sets fails here.
  temporary[6] = "clipboard_autosync=false";
  EXPECT_EQ(temporary_clipboard_options(255), temporary);
}

TEST(launch_options, audio_set_streams_framed_opus_without_dummy_byte) {
  const Words expected{"scid=00000001",
                       "log_level=warn",
                       "tunnel_forward=true",
                       "video=false",
                       "audio=true",
                       "audio_codec=opus",
                       "audio_bit_rate=128000",
                       "control=false",
                       "cleanup=false",
                       "send_device_meta=false",
                       "send_dummy_byte=false",
                       "send_codec_meta=false",
                       "send_frame_meta=true"};
  EXPECT_EQ(audio_capture_options(1, 128000), expected);
}

TEST(launch_options, video_codec_options_get_profile_and_level_above_360) {
  VideoStreamConfig config{.adb_serial = "s",
                           .video_encoder = std::nullopt,
                           .startup_timeout = {},
                           .bit_rate = 4000000,
                           .max_size = 360,
                           .max_fps = 30,
                           .key_frame_interval = 2};
  // The id 16 shows that scid is written in hex: 00000010.
  const Words small = video_capture_options(16, config);
  const Words head{
      "scid=00000010",   "log_level=warn",         "tunnel_forward=true",
      "audio=false",     "control=false",          "cleanup=false",
      "raw_stream=true", "video_codec=h264",       "max_size=360",
      "max_fps=30",      "video_bit_rate=4000000", "video_codec_options=i-frame-interval=2"};
  // Without an encoder name the line ends with the codec options.
  EXPECT_EQ(small, head);

  // 361 is the first size past the threshold, so together with the 360 above it pins the exact
  // step at which profile and level appear.
  config.max_size = 361;
  config.video_encoder = "c2.qti.avc.encoder";
  const Words large = video_capture_options(16, config);
  // Profile and level extend the existing codec options word after a comma, so just the encoder
  // adds a word: 12 become 13. The assertion stops the test before index 11 is read from a shorter
  // list.
  ASSERT_EQ(large.size(), head.size() + 1);
  EXPECT_EQ(large[11], "video_codec_options=i-frame-interval=2,profile=1,level=2048");
  EXPECT_EQ(large.back(), "video_encoder=c2.qti.avc.encoder");
}

TEST(launch_options, experiment_adds_frame_rate_and_encoder_only_when_its_case_has_them) {
  EncoderExperimentCase experiment{.max_size = 720,
                                   .bit_rate = 2000000,
                                   .key_frame_interval = 1,
                                   .profile_and_level = true,
                                   .max_fps = std::nullopt,
                                   .encoder = std::nullopt};
  Words words = encoder_experiment_options(2, experiment);
  // Eight words stand before max_size, then come three for size, bit rate and codec options: 11
  // while frame rate and encoder are unset.
  ASSERT_EQ(words.size(), 11u);
  EXPECT_EQ(words[8], "max_size=720");
  EXPECT_EQ(words[9], "video_bit_rate=2000000");
  EXPECT_EQ(words[10], "video_codec_options=i-frame-interval=1,profile=1,level=2048");

  experiment.max_fps = 24;
  experiment.encoder = "OMX.google.h264.encoder";
  // In an experiment this flag decides about profile and level, not the size: max_size is still
  // 720, above 360, and both are gone from the word.
  experiment.profile_and_level = false;
  words = encoder_experiment_options(2, experiment);
  // Frame rate and encoder follow the codec options in that order, so the earlier indexes stay put
  // and 11 words become 13.
  ASSERT_EQ(words.size(), 13u);
  EXPECT_EQ(words[10], "video_codec_options=i-frame-interval=1");
  EXPECT_EQ(words[11], "max_fps=24");
  EXPECT_EQ(words[12], "video_encoder=OMX.google.h264.encoder");
}

} // namespace
} // namespace kavro::mirror

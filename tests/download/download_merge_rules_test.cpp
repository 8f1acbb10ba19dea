/*
 * Pins down the text rules for fragmented downloads and for the merge step. The first two tests
 * take a range value, such as bytes=0-99, through the length it stands for and then through the
 * check that a server's answer covers it. The other tests build ffmpeg and ffprobe argument lists
 * from a codec probe and compare them as one line of text, so no process is started and no media
 * file is needed. Argument order counts as much as content, since a moved option fails the
 * comparison.
 */
#include "core/json/reader.hpp"
#include "download/media/fragment_list.hpp"
#include "download/media/merge.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace kavro::download {
namespace {

// The length is last minus first plus one, so 0-99 gives 100 and 5-5 gives 1. The rows near the
// 64-bit limit guard that plus one: 0 to 18446744073709551615 would need a length one above the
// largest value and gives nothing, while the same end counted from 1 just fits. A plus sign before
// a number is accepted, a space is not.
TEST(DownloadFragmentRules, a_range_gives_a_length_only_in_its_closed_form) {
  struct Case {
    std::string range;
    std::optional<std::uint64_t> length;
  };
  const std::vector<Case> cases = {
      {"bytes=0-99", 100},
      {"bytes=5-5", 1},
      {"bytes=+10-+19", 10},
      {"bytes=0-18446744073709551614", 18446744073709551615ull},
      {"bytes=0-18446744073709551615", std::nullopt},
      {"bytes=1-18446744073709551615", 18446744073709551615ull},
      {"bytes=0-18446744073709551616", std::nullopt},
      {"bytes=9-8", std::nullopt},
      {"bytes=100-", std::nullopt},
      {"bytes=-500", std::nullopt},
      {"0-99", std::nullopt},
      {"bytes=bytes=0-99", std::nullopt},
      {"bytes= 0-99", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(fragment_range_length(c.range), c.length) << c.range;
}

// Matching does not demand a range that the length rule above accepts: the value without its
// prefix and the one with a doubled prefix both match here. The total after the slash may be
// anything, even a star, but the span must be equal, so an answer ending at 98 or 999 fails for
// 0-99.
TEST(DownloadFragmentRules, a_ranged_answer_must_be_206_for_exactly_that_span) {
  struct Case {
    std::string range;
    int status;
    std::optional<std::string> content_range;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"bytes=0-99", 206, "bytes 0-99/1000", true},
      {"bytes=0-99", 206, "bytes 0-99/*", true},
      {"bytes=0-99", 200, "bytes 0-99/1000", false},
      {"bytes=0-99", 206, "bytes 0-98/1000", false},
      {"bytes=0-99", 206, "bytes 0-999/1000", false},
      {"bytes=0-99", 206, std::nullopt, false},
      {"0-99", 206, "bytes 0-99/1000", true},
      {"bytes=bytes=0-99", 206, "bytes 0-99/1000", true},
      {"bytes=100-", 206, "bytes 100-/1000", true},
      {"bytes=100-", 206, "bytes 100-999/1000", false},
  };
  for (const Case& c : cases) {
    // Keeps a missing header apart from an empty one. The view points into the case's own string,
    // which outlives the call.
    const auto content_range =
        c.content_range ? std::optional<std::string_view>(*c.content_range) : std::nullopt;
    EXPECT_EQ(fragment_answer_matches(c.range, c.status, content_range), c.matches)
        << c.range << " " << c.status << " " << c.content_range.value_or("-");
  }
}

// Puts a space before each argument once some text is there. The boundaries between arguments are
// lost, so an argument that itself held a space would look like two.
std::string joined(const std::vector<std::string>& args) {
  std::string text;
  for (const std::string& arg : args)
    text += (text.empty() ? "" : " ") + arg;
  return text;
}

// The copy choice is made for each stream on its own. The probe speaks for the video input only,
// so audio from a second file is encoded even though the probe says aac. A probe of the wrong
// shape counts as an unknown codec and leads to encoding both streams.
TEST(DownloadMergeRules, copies_only_h264_video_and_aac_audio_of_the_video_input) {
  const std::string h264_aac = R"({"streams":[{"codec_type":"video","codec_name":"h264"},)"
                               R"({"codec_type":"audio","codec_name":"aac"}]})";
  const std::string vp9_opus = R"({"streams":[{"codec_type":"video","codec_name":"vp9"},)"
                               R"({"codec_type":"audio","codec_name":"opus"}]})";
  // ffmpeg applies these options to the next -i only, which is why the case with separate audio
  // expects the whole text twice.
  const std::string input =
      "-protocol_whitelist file -format_whitelist mov,matroska,mpegts,mp3,aac,flac,ogg,wav -i ";
  const std::string encode_video = "-c:v libopenh264 -b:v 6000k -pix_fmt yuv420p";
  const std::string encode_audio = "-c:a aac -b:a 192k";
  // The format is named outright because ffmpeg would otherwise choose it by the file ending, and
  // .part names no container.
  const std::string tail = " -movflags +faststart -f mp4 /d/out.part";
  struct Case {
    std::string name;
    std::string probe;
    bool separate_audio;
    std::string expected;
  };
  // The question mark in 0:a:0? makes the audio optional, so a silent video still merges. With a
  // separate audio file the map has no question mark, and -shortest ends the output with the
  // shorter stream.
  const std::vector<Case> cases = {
      {"remux", h264_aac, false,
       "-nostdin -y -threads 2 " + input + "/d/v.part -map 0:v:0 -map 0:a:0? -c:v copy -c:a copy" +
           tail},
      {"separate aac audio is encoded", h264_aac, true,
       "-nostdin -y -threads 2 " + input + "/d/v.part " + input +
           "/d/a.part -map 0:v:0 -map 1:a:0 -shortest -c:v copy " + encode_audio + tail},
      {"webm", vp9_opus, false,
       "-nostdin -y -threads 2 " + input + "/d/v.part -map 0:v:0 -map 0:a:0? " + encode_video +
           " " + encode_audio + tail},
      {"no streams array", R"({"streams":{"codec_type":"video","codec_name":"h264"}})", false,
       "-nostdin -y -threads 2 " + input + "/d/v.part -map 0:v:0 -map 0:a:0? " + encode_video +
           " " + encode_audio + tail},
      {"not an object", "[]", false,
       "-nostdin -y -threads 2 " + input + "/d/v.part -map 0:v:0 -map 0:a:0? " + encode_video +
           " " + encode_audio + tail},
  };
  for (const Case& c : cases) {
    const auto audio =
        c.separate_audio ? std::optional<std::filesystem::path>("/d/a.part") : std::nullopt;
    // Each probe text must be valid JSON, as value() is taken directly; the odd rows are wrong in
    // shape, not in syntax.
    const MergeCommand command =
        merge_command_for(json::parse(c.probe).value(), "/d/v.part", audio, "/d/out.part");
    EXPECT_EQ(joined(merge_arguments(command)), c.expected) << c.name;
  }
}

// The protocol and format lists are the same as those expected for the merge inputs above, so a
// change to them has to be made in both tests.
TEST(DownloadMergeRules, the_codec_probe_reads_only_containers_from_files) {
  EXPECT_EQ(joined(codec_probe_arguments("/d/v.part")),
            "-v error -protocol_whitelist file -format_whitelist "
            "mov,matroska,mpegts,mp3,aac,flac,ogg,wav -show_entries stream=codec_type,codec_name "
            "-of json /d/v.part");
}

} // namespace
} // namespace kavro::download

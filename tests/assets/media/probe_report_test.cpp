/*
 * Feeds handwritten probe reports to read_probe_report without running a tool. The cases settle
 * which stream supplies the facts, which values are kept and which reports are refused. A single
 * unusable value is dropped and the rest still counts, while missing streams, broken JSON or too
 * large a picture refuse the whole report.
 */
#include "assets/media/detail/probe_report.hpp"

#include <gtest/gtest.h>

namespace kavro::assets {
namespace {

// Both parts are pasted in as raw JSON, so a case can put a wrong kind in either place.
std::string report(std::string_view streams, std::string_view format = R"({"duration":"1.0"})") {
  return R"({"streams":)" + std::string(streams) + R"(,"format":)" + std::string(format) + "}";
}

TEST(ProbeReport, takes_the_first_video_stream_even_behind_audio) {
  auto facts = read_probe_report(report(
      R"([{"codec_type":"audio","codec_name":"aac"},{"codec_type":"video","codec_name":"h264","width":640,"height":360},{"codec_type":"video","codec_name":"vp9","width":1,"height":1}])",
      R"({"duration":"12.500000"})"));
  ASSERT_TRUE(facts) << facts.error().message;
  EXPECT_EQ(*facts, (ProbeFacts{12.5, 640u, 360u, "h264"}));
}

TEST(ProbeReport, without_video_takes_the_first_stream) {
  auto facts = read_probe_report(report(R"([{"codec_type":"audio","codec_name":"mp3"}])"));
  ASSERT_TRUE(facts);
  EXPECT_EQ(*facts, (ProbeFacts{1.0, std::nullopt, std::nullopt, "mp3"}));
}

TEST(ProbeReport, keeps_only_values_of_the_right_kind) {
  // 1.5 and -2 are not unsigned integers, and 4294967296 is one more than 32 bits hold, yet a
  // height of 0 is kept. A duration counts only as a string that is a number to its end, so a bare
  // 12.5 and "12.5s" both give none.
  const std::pair<std::string, ProbeFacts> cases[] = {
      {report(R"([{"width":1.5,"height":-2,"codec_name":7}])"), {1.0, {}, {}, {}}},
      {report(R"([{"width":4294967296,"height":0}])"), {1.0, {}, 0u, {}}},
      {report(R"([{}])", R"({"duration":"abc"})"), {}},
      {report(R"([{}])", R"({"duration":12.5})"), {}},
      {report(R"([{}])", R"({"duration":"12.5s"})"), {}},
      {report(R"([{}])", R"("text")"), {}},
      {R"({"streams":[{"width":2}]})", {std::nullopt, 2u, {}, {}}},
  };
  for (const auto& [text, expected] : cases) {
    auto facts = read_probe_report(text);
    ASSERT_TRUE(facts) << text;
    EXPECT_EQ(*facts, expected) << text;
  }
}

TEST(ProbeReport, refuses_reports_without_streams_or_json) {
  // An empty array is valid JSON, so it is refused for its lack of streams and not as a broken
  // report.
  for (std::string_view text :
       {R"({"streams":[]})", R"({"streams":{}})", R"({"format":{}})", "[]"}) {
    auto facts = read_probe_report(text);
    ASSERT_FALSE(facts) << text;
    EXPECT_EQ(facts.error().message, kNoMediaStream) << text;
  }
  EXPECT_EQ(read_probe_report("not json").error().message, kProbeReportInvalid);
  EXPECT_EQ(read_probe_report("").error().message, kProbeReportInvalid);
}

TEST(ProbeReport, refuses_pictures_over_the_safe_size) {
  auto sized = [](std::string_view width, std::string_view height) {
    return read_probe_report(report(R"([{"codec_type":"video","width":)" + std::string(width) +
                                    R"(,"height":)" + std::string(height) + "}]"));
  };
  EXPECT_TRUE(sized("16384", "4096")) << "exactly 67108864 pixels";
  EXPECT_TRUE(sized("16384", "1"));
  // 16384 times 4097 is 67125248, over the pixel limit although each side is allowed.
  EXPECT_EQ(sized("16384", "4097").error().message, kResolutionTooLarge);
  // Only 16385 pixels, but one side is over 16384.
  EXPECT_EQ(sized("16385", "1").error().message, kResolutionTooLarge);
  EXPECT_EQ(sized("1", "16385").error().message, kResolutionTooLarge);
  // The height of 1.5 is dropped as no integer, which leaves it unknown.
  EXPECT_TRUE(sized("100000", "1.5")) << "no limit while one side is unknown";
}

} // namespace
} // namespace kavro::assets

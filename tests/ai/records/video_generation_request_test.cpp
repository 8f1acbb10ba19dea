/*
 * Tests the video generation request as JSON: reading from a parsed value in object and array
 * form, the exact error texts, and writing as a value or as compact text. The reading cases go
 * through request_from, which turns each outcome into one string. The writing tests start from a
 * request built in code and compare what comes back. Expected texts are spelled out in full,
 * because field order and explicit nulls are part of the written form.
 */
#include "ai/records/video_generation_request.hpp"
#include "tests/ai/records/record_reading.hpp"

#include <gtest/gtest.h>
#include <string>
#include <string_view>

namespace kavro::ai {
namespace {

// A text that does not even parse is a mistake in the case itself: it fails the test and gives an
// empty string. A refusal by the request reader is a normal outcome and comes back as "error: "
// and the message.
std::string request_from(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  if (!value)
    return {};
  return testing::shown(video_generation_request_from_value(std::move(*value)));
}

// The compact form has all 19 fields in declared order: absent optionals are written as null and
// absent lists as []. The round-trip test below reuses this text from "duration" onwards.
constexpr std::string_view only_required_written =
    R"({"prompt":"p","model":"m","aspectRatio":"9:16","duration":5,"negativePrompt":null,)"
    R"("width":null,"height":null,"fps":null,"quality":null,"resolution":null,"seed":null,)"
    R"("referenceImages":[],"referenceVideos":[],"referenceAudio":[],"firstFrame":null,)"
    R"("lastFrame":null,"sourceVideo":null,"audioEnabled":null,"providerOptions":null})";

// Starts with the backtick that closes the name of the unknown field, so a case only adds the
// opening backtick and the name.
constexpr std::string_view unknown_field_tail =
    "`, expected one of `prompt`, `model`, `aspectRatio`, `duration`, `negativePrompt`, `width`, "
    "`height`, `fps`, `quality`, `resolution`, `seed`, `referenceImages`, `referenceVideos`, "
    "`referenceAudio`, `firstFrame`, `lastFrame`, `sourceVideo`, `audioEnabled`, "
    "`providerOptions`";

// There is a single outcome because these cases use the value reader only, whose messages have no
// line and column.
struct RequestCase {
  std::string input;
  std::string outcome;
};

TEST(VideoGenerationRequest, reads_both_forms_and_refuses_unknown_keys) {
  const std::string required = R"("prompt":"p","model":"m","aspectRatio":"9:16")";
  // Left without its closing bracket so that cases can end it at 19 elements, the full length, or
  // add one more and be refused at 20.
  const std::string nineteen =
      R"(["p","m","9:16",5,null,null,null,null,null,null,null,[],[],[],null,null,null,null,null)";
  // An unknown key or a wrong type is reported before a missing field: {"extra":1} complains about
  // extra, not about prompt. With two wrong types, audioEnabled is reported although width comes
  // first in the text. Integers are strict: 4294967295 fits a u32, 4294967296 is one too many, and
  // 5.0 is refused although it is whole. Null is accepted for optionals such as height but not for
  // lists or required fields.
  const RequestCase cases[] = {
      {"{" + required + R"(,"duration":5})", std::string(only_required_written)},
      {R"(["p","m","9:16",5])", std::string(only_required_written)},
      {nineteen + "]", std::string(only_required_written)},
      {"{" + required +
           R"(,"duration":4294967295,"seed":18446744073709551615,"width":0,"height":null,)"
           R"("audioEnabled":false,"referenceImages":["a"],"providerOptions":{"b":1,"a":{"d":[],"c":2}}})",
       R"({"prompt":"p","model":"m","aspectRatio":"9:16","duration":4294967295,)"
       R"("negativePrompt":null,"width":0,"height":null,"fps":null,"quality":null,)"
       R"("resolution":null,"seed":18446744073709551615,"referenceImages":["a"],)"
       R"("referenceVideos":[],"referenceAudio":[],"firstFrame":null,"lastFrame":null,)"
       R"("sourceVideo":null,"audioEnabled":false,"providerOptions":{"a":{"c":2,"d":[]},"b":1}})"},
      {"{}", "error: missing field `prompt`"},
      {R"({"prompt":"p","aspectRatio":"a"})", "error: missing field `model`"},
      {"{" + required + "}", "error: missing field `duration`"},
      {"{" + required + R"(,"duration":5,"extra":null})",
       "error: unknown field `extra" + std::string(unknown_field_tail)},
      {R"({"extra":1})", "error: unknown field `extra" + std::string(unknown_field_tail)},
      {R"({"Seed":1})", "error: unknown field `Seed" + std::string(unknown_field_tail)},
      {R"({"width":"w","audioEnabled":1})", "error: invalid type: integer `1`, expected a boolean"},
      {R"({"width":-1})", "error: invalid value: integer `-1`, expected u32"},
      {R"({"duration":4294967296})", "error: invalid value: integer `4294967296`, expected u32"},
      {R"({"duration":5.0})", "error: invalid type: floating point `5.0`, expected u32"},
      {R"({"duration":1e16})", "error: invalid type: floating point `1e+16`, expected u32"},
      {R"({"duration":null})", "error: invalid type: null, expected u32"},
      {R"({"seed":-1})", "error: invalid value: integer `-1`, expected u64"},
      {R"({"referenceImages":null})", "error: invalid type: null, expected a sequence"},
      {R"({"referenceImages":["a",1]})", "error: invalid type: integer `1`, expected a string"},
      {R"({"prompt":null})", "error: invalid type: null, expected a string"},
      {"[]", "error: invalid length 0, expected struct VideoGenerationRequest with 19 elements"},
      {R"(["p","m","9:16"])",
       "error: invalid length 3, expected struct VideoGenerationRequest with 19 elements"},
      {nineteen + ",null]", "error: invalid length 20, expected fewer elements in array"},
      {R"(["p","m","9:16",5,null,null,null,null,null,null,null,null])",
       "error: invalid type: null, expected a sequence"},
      {"null", "error: invalid type: null, expected struct VideoGenerationRequest"},
      {"true", "error: invalid type: boolean `true`, expected struct VideoGenerationRequest"},
  };
  for (const auto& [input, outcome] : cases)
    EXPECT_EQ(request_from(input), outcome) << input;
}

TEST(VideoGenerationRequest, value_and_compact_forms_read_back_equal) {
  VideoGenerationRequest request = testing::basic_request("a \"cat\"\n", "16:9", 5);
  std::string compact;
  write_video_generation_request_compact(request, compact);
  std::string expected(only_required_written);
  // Swaps everything before ,"duration" for the new prompt, model and aspect ratio, so the quotes
  // and the line break must appear escaped in the written text.
  expected.replace(0, expected.find(R"(,"duration")"),
                   R"({"prompt":"a \"cat\"\n","model":"m","aspectRatio":"16:9")");
  EXPECT_EQ(compact, expected);
  json::Value value = video_generation_request_to_value(request);
  // Both sides are sorted first, because the value and the compact text need not list their
  // members in the same order.
  EXPECT_EQ(testing::sorted(json::write_compact(value)), testing::sorted(compact));
  EXPECT_EQ(video_generation_request_from_value(value), request);
  EXPECT_EQ(video_generation_request_from_value(*json::parse(compact)), request);

  // Sets one field of each remaining kind: number, flag, list and free-form options.
  request.seed = 7;
  request.audio_enabled = true;
  request.reference_videos = {"v"};
  request.provider_options = *json::parse(R"({"z":[1,-2,0.5],"a":{"y":null}})");
  value = video_generation_request_to_value(request);
  // Absent fields are present in the value as null, so the count stays at 19 however many are set.
  EXPECT_EQ(value.size(), 19U);
  auto back = video_generation_request_from_value(value);
  ASSERT_TRUE(back.has_value());
  std::string again;
  write_video_generation_request_compact(*back, again);
  // Emptied before it is used again, so the comparison holds one document on each side.
  compact.clear();
  write_video_generation_request_compact(request, compact);
  EXPECT_EQ(again, compact);
  EXPECT_NE(compact.find(R"("seed":7,)"), std::string::npos);
  // The options went in with z before a and come out sorted by key, while the list inside z keeps
  // its order.
  EXPECT_NE(
      compact.find(R"("audioEnabled":true,"providerOptions":{"a":{"y":null},"z":[1,-2,0.5]}})"),
      std::string::npos)
      << compact;
}

TEST(VideoGenerationRequest, provider_options_deeper_than_the_parser_allows_go_to_a_value) {
  VideoGenerationRequest request;
  // Wraps 1 in 300 nested arrays directly in memory. The options must reach the value unchanged
  // without passing through JSON text, where the parser's depth limit would apply.
  json::Value deep = 1;
  for (int level = 0; level < 300; ++level)
    deep = json::Value::array({deep});
  request.provider_options = deep;
  json::Value value = video_generation_request_to_value(request);
  EXPECT_EQ(value["providerOptions"], deep);
}

} // namespace
} // namespace kavro::ai

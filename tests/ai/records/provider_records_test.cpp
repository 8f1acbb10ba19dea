/*
 * Exercises reading, writing and viewing of provider profiles and the model bindings inside them.
 * Most tests are tables that send JSON text through a reader and compare either the record written
 * back or the exact error message. Golden files cover the whole providers list, where messy and
 * tidy input must end in the same bytes. The last test turns profiles into views, which report
 * whether a provider is configured and leave the stored key out of the written text.
 */
#include "ai/records/provider_connections.hpp"
#include "ai/records/provider_profile.hpp"
#include "ai/records/service_preferences.hpp"
#include "core/json/reader.hpp"
#include "tests/ai/records/record_reading.hpp"
#include "tests/support/build_paths.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <string_view>

namespace kavro::ai {
namespace {

// The path is built from the source directory, so the result does not depend on where the tests
// are started. Binary mode keeps line endings as stored, which matters for a byte-for-byte
// comparison. A file that cannot be opened is reported as a failure and comes back as empty text.
std::string provider_golden(std::string_view name) {
  auto path = kavro::testing::source_dir() / "tests/ai/records/golden" / name;
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The closing brace is left off on purpose so that further members can be appended. Its length of
// 80 characters also fixes the column expected in the duplicate-name case further down.
constexpr std::string_view minimal_profile =
    R"({"id":"p","name":"n","protocol":"ark","baseUrl":"https://a.test","textModel":"t")";

// One member of the profile written back after a read, or the reader's message. `member` is
// appended to the minimal profile object (a leading comma included).
std::string profile_member(std::string_view member, std::string_view key) {
  std::string input = std::string(minimal_profile) + std::string(member) + "}";
  auto read = json::read_record<ProviderProfile>(input);
  if (!read)
    return "error: " + read.error().message;
  // The written record is parsed again so that one member can be picked out by key, which also
  // makes defaults visible for members the input lacked.
  auto written = json::parse(write_compact(*read));
  return json::write_compact((*written)[std::string(key)]);
}

// An empty member text means the key is absent from the input, which is a different case from a
// key holding null.
struct MemberCase {
  std::string_view member;
  std::string_view key;
  std::string_view outcome;
};

TEST(AiProviderProfile, tells_absent_from_null_field_by_field) {
  // Optional fields treat absent and null alike, and both are written as null. Fields with a
  // default of another kind, such as models, capabilities, enabled and apiKeyCiphertext, take it
  // when absent but refuse null. An explicit empty capabilities list stays empty and does not turn
  // into the default of text. The textModel case fails because the minimal profile already holds
  // that key, whereas Id is merely unknown and leaves id untouched.
  const MemberCase cases[] = {
      {"", "presetId", "null"},
      {R"(,"presetId":null)", "presetId", "null"},
      {R"(,"presetId":"kimi")", "presetId", R"("kimi")"},
      {"", "models", "[]"},
      {R"(,"models":[])", "models", "[]"},
      {R"(,"models":null)", "models", "error: invalid type: null, expected a sequence"},
      {"", "modelMetadata", "null"},
      {R"(,"modelMetadata":null)", "modelMetadata", "null"},
      {R"(,"modelMetadata":"s")", "modelMetadata", R"("s")"},
      {"", "videoConfig", "null"},
      {R"(,"videoConfig":null)", "videoConfig", "null"},
      {R"(,"videoConfig":5)", "videoConfig",
       "error: invalid type: integer `5`, expected struct GenericVideoConfig"},
      {"", "imageModel", "null"},
      {R"(,"imageModel":null)", "imageModel", "null"},
      {R"(,"speechModel":"voice")", "speechModel", R"("voice")"},
      {"", "capabilities", R"(["text"])"},
      {R"(,"capabilities":[])", "capabilities", "[]"},
      {R"(,"capabilities":null)", "capabilities", "error: invalid type: null, expected a sequence"},
      {"", "enabled", "true"},
      {R"(,"enabled":false)", "enabled", "false"},
      {R"(,"enabled":null)", "enabled", "error: invalid type: null, expected a boolean"},
      {"", "apiKeyCiphertext", R"("")"},
      {R"(,"apiKeyCiphertext":null)", "apiKeyCiphertext",
       "error: invalid type: null, expected a string"},
      {R"(,"textModel":"")", "textModel", "error: duplicate field `textModel`"},
      {R"(,"Id":7,"extra":{"x":[1,2]})", "id", R"("p")"},
      {R"(,"models":[{"id":"b","name":"n","model":"m","capability":"text","protocol":"ark",)"
       R"("enabled":null}])",
       "models", "error: invalid type: null, expected a boolean"},
      {R"(,"models":[7])", "models",
       "error: invalid type: integer `7`, expected struct ModelBinding"},
  };
  for (const auto& [member, key, outcome] : cases) {
    std::string got = profile_member(member, key);
    // The table leaves out the column, so faults are compared by their beginning and successful
    // results in full.
    if (outcome.starts_with("error: ")) {
      // The text reader places every fault.
      EXPECT_TRUE(got.starts_with(std::string(outcome) + " at line 1 column ")) << member << got;
    } else {
      EXPECT_EQ(got, outcome) << member;
    }
  }
}

TEST(AiProviderProfile, refuses_missing_and_misplaced_fields_in_both_forms) {
  // The length in a short-array message is the position of the first field that cannot be
  // defaulted, not always the element count. With three elements, positions 3 to 5 fall back to
  // defaults and protocol at 6 does not, hence length 6. The last three fields have defaults, so
  // twelve elements suffice, but eleven fail at speechModel even though an object may omit it. For
  // the surplus element, the third text is the message with a position: column 68 is where the
  // sixteenth element, 0, stands.
  const testing::ReadCase cases[] = {
      {R"({"id":"p","name":"n","protocol":"ark","baseUrl":"b"})",
       "error: missing field `textModel`"},
      {R"({"name":"n","protocol":"ark"})", "error: missing field `id`"},
      {R"(["p","n",null,[],null,null,"ark","b","t",null,null])",
       "error: invalid length 11, expected struct ProviderProfile with 15 elements"},
      {R"(["p","n","x"])",
       "error: invalid length 6, expected struct ProviderProfile with 15 elements"},
      {R"(["p","n",null,[],null,null,"ark","b","t",null,null,null,[],true,"",0])",
       "error: invalid length 16, expected fewer elements in array",
       "error: trailing characters at line 1 column 68"},
      {"7", "error: invalid type: integer `7`, expected struct ProviderProfile"},
      {R"(["p","n",null,null])", "error: invalid type: null, expected a sequence"},
  };
  testing::expect_reads<ProviderProfile>(cases);
  // The shortest array form takes the defaults of the object form.
  auto shortest = json::read_record<ProviderProfile>(
      R"(["p","n",null,[],null,null,"ark","b","t",null,null,null])");
  ASSERT_TRUE(shortest.has_value()) << shortest.error().message;
  EXPECT_EQ(shortest->capabilities, default_provider_capabilities());
  EXPECT_TRUE(shortest->enabled);
  EXPECT_EQ(shortest->api_key_ciphertext, "");
}

TEST(AiProviderProfile, field_numbers_follow_declaration_order) {
  // The numbers match the positions in the array form. An unknown key gets the number one past the
  // last field, 15 here and 8 for a model binding. Matching is exact, so different case, a leading
  // space or an empty key all count as unknown.
  const std::pair<std::string_view, std::size_t> cases[] = {
      {"id", 0},           {"presetId", 2}, {"videoConfig", 5},       {"textModel", 8},
      {"speechModel", 11}, {"enabled", 13}, {"apiKeyCiphertext", 14}, {"ID", 15},
      {" id", 15},         {"", 15}};
  for (const auto& [key, number] : cases)
    EXPECT_EQ(match_provider_profile_field(key), number) << key;
  EXPECT_EQ(match_model_binding_field("metadata"), 7u);
  EXPECT_EQ(match_model_binding_field("Model"), 8u);
}

TEST(AiModelBinding, reads_object_and_array_forms_with_their_defaults) {
  // Five fields are required; enabled, video and metadata fall back to true, null and null in both
  // forms.
  constexpr std::string_view defaults =
      R"({"id":"b","name":"n","model":"m","capability":"text","protocol":"ark","enabled":true,)"
      R"("video":null,"metadata":null})";
  // Nothing is converted between types, so the text "true" is refused for enabled. When several
  // fields are missing, the first in declaration order is named: an object lacking both name and
  // protocol reports name. Column 42 in the nine-element case is the position of the surplus 1.
  const testing::ReadCase cases[] = {
      {R"({"protocol":"ark","capability":"text","model":"m","name":"n","id":"b"})",
       std::string(defaults)},
      {R"(["b","n","m","text","ark"])", std::string(defaults)},
      {R"(["b","n","m","text","ark",true,null,null])", std::string(defaults)},
      {R"(["b","n","m","text","ark",false,null,{"z":1,"a":[true]}])",
       R"({"id":"b","name":"n","model":"m","capability":"text","protocol":"ark","enabled":false,)"
       R"("video":null,"metadata":{"a":[true],"z":1}})"},
      {R"(["b","n","m","text"])",
       "error: invalid length 4, expected struct ModelBinding with 8 elements"},
      {R"(["b","n","m","text","ark",true,null,null,1])",
       "error: invalid length 9, expected fewer elements in array",
       "error: trailing characters at line 1 column 42"},
      {R"(["b","n","m","text","ark",null])", "error: invalid type: null, expected a boolean"},
      {R"({"id":"b","name":"n","model":"m","capability":"text","protocol":"ark","enabled":"true"})",
       R"(error: invalid type: string "true", expected a boolean)"},
      {R"({"id":"b","name":"n","Model":"m","capability":"text","protocol":"ark"})",
       "error: missing field `model`"},
      {R"({"id":"b","model":"m","capability":"text"})", "error: missing field `name`"},
      {R"({"id":"b","name":"n","model":"m","capability":"t","protocol":"p","video":5})",
       "error: invalid type: integer `5`, expected struct GenericVideoConfig"},
      {"null", "error: invalid type: null, expected struct ModelBinding"},
  };
  testing::expect_reads<ModelBinding>(cases);
}

TEST(AiModelBinding, repeated_key_fails_even_after_null) {
  // A repeat is judged by the key having been seen, not by the value it left, so a first null does
  // not excuse a second one. The fault is raised as soon as the second key ends, at column 41,
  // before the absent capability and protocol are noticed.
  auto read = json::read_record<ModelBinding>(
      R"({"id":"b","video":null,"name":"n","video":null,"model":"m"})");
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().message, "duplicate field `video` at line 1 column 41");
}

TEST(AiProviderProfile, providers_file_is_rewritten_as_the_golden_file) {
  const std::string pretty = provider_golden("providers.pretty.json");
  // The tidy file is also used as input, which proves that rewriting an already rewritten file
  // changes nothing.
  for (const std::string& source : {provider_golden("providers.messy.json"), pretty}) {
    auto profiles = read_provider_profiles_file(source);
    ASSERT_TRUE(profiles.has_value()) << profiles.error().message;
    auto written = write_provider_profiles_pretty(*profiles);
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(*written, pretty);
  }
  // An empty list is written without any line break.
  EXPECT_EQ(*write_provider_profiles_pretty({}), "[]");
}

TEST(AiProviderProfile, a_damaged_providers_file_fails_whole) {
  const std::string good = provider_golden("providers.pretty.json");
  // The file is read as a whole, so one bad profile fails the entire list, and every message
  // starts with the same user-facing prefix. A byte order mark is not skipped and fails at column
  // 1. In the last case the opening bracket, the 80 characters of the minimal profile and the 7 of
  // the comma and quoted key add up to column 88, the end of the repeated key.
  const std::pair<std::string, std::string> cases[] = {
      {"", "AI 服务配置损坏：EOF while parsing a value at line 1 column 0"},
      {"\xEF\xBB\xBF[]", "AI 服务配置损坏：expected value at line 1 column 1"},
      {"[] x", "AI 服务配置损坏：trailing characters at line 1 column 4"},
      {"{}", "AI 服务配置损坏：invalid type: map, expected a sequence at line 1 column 0"},
      {"[" + std::string(minimal_profile) + R"(,"name":"m"}])",
       "AI 服务配置损坏：duplicate field `name` at line 1 column 88"},
  };
  for (const auto& [text, outcome] : cases) {
    auto read = read_provider_profiles_file(text);
    ASSERT_FALSE(read.has_value()) << text;
    EXPECT_EQ(read.error().message, outcome) << text;
  }
  // Whitespace around and inside an empty list is accepted, unlike the stray x above.
  for (std::string_view text : {"[]", " [ ] \t\r\n"}) {
    auto read = read_provider_profiles_file(text);
    ASSERT_TRUE(read.has_value()) << text;
    EXPECT_TRUE(read->empty());
  }
  EXPECT_TRUE(read_provider_profiles_file(good + "\n").has_value());
}

// A failed read is recorded as a test failure and an empty profile is returned, so the remaining
// cases of the caller still run.
ProviderProfile profile_from(std::string_view text) {
  auto read = json::read_record<ProviderProfile>(text);
  EXPECT_TRUE(read.has_value()) << text << (read ? "" : read.error().message);
  return read.value_or(ProviderProfile{});
}

TEST(AiProviderProfile, view_is_configured_by_key_or_by_a_protocol_that_needs_none) {
  struct ViewCase {
    std::string_view members;
    bool configured;
  };
  // A stored key makes the ark profile configured. Without one, the answer depends on the
  // protocol, whose name is matched by exact case. CUSTOM_HTTP_JSON needs auth to be exactly
  // "none" under genericHttp in the metadata, and a missing, null or wrongly shaped entry counts
  // as not configured instead of raising an error. The generic video and media protocols look at
  // auth in videoConfig, where leaving it out is not the same as "none".
  const ViewCase cases[] = {
      {R"("protocol":"ark","apiKeyCiphertext":"AQID")", true},
      {R"("protocol":"ark")", false},
      {R"("protocol":"OLLAMA_NATIVE")", true},
      {R"("protocol":"ollama_native")", false},
      {R"("protocol":"CUSTOM_HTTP_JSON","modelMetadata":{"genericHttp":{"auth":"none"}})", true},
      {R"("protocol":"CUSTOM_HTTP_JSON","modelMetadata":{"genericHttp":{"auth":"None"}})", false},
      {R"("protocol":"CUSTOM_HTTP_JSON","modelMetadata":{"genericHttp":{}})", false},
      {R"("protocol":"CUSTOM_HTTP_JSON","modelMetadata":{"genericHttp":{"auth":null}})", false},
      {R"("protocol":"CUSTOM_HTTP_JSON","modelMetadata":{"genericHttp":"none"})", false},
      {R"("protocol":"generic-video","videoConfig":null)", false},
      {R"("protocol":"generic-media","videoConfig":{"submitEndpoint":"s","statusEndpoint":"t",)"
       R"("idPointer":"/id","statusPointer":"/s","resultPointer":"/r","modelField":"m",)"
       R"("promptField":"p","ratioField":"r","durationField":"d","auth":"none"})",
       true},
      {R"("protocol":"generic-video","videoConfig":{"submitEndpoint":"s","statusEndpoint":"t",)"
       R"("idPointer":"/id","statusPointer":"/s","resultPointer":"/r","modelField":"m",)"
       R"("promptField":"p","ratioField":"r","durationField":"d"})",
       false},
  };
  for (const auto& [members, configured] : cases) {
    // The fixed part omits protocol because each case supplies its own, and a repeated key would
    // be refused.
    auto profile = profile_from(R"({"id":"p","name":"n","baseUrl":"b","textModel":"t",)" +
                                std::string(members) + "}");
    EXPECT_EQ(make_provider_profile_view(profile).configured, configured) << members;
  }
  std::string out;
  write_provider_profile_view_compact(
      make_provider_profile_view(profile_from(
          R"({"id":"p","name":"n","protocol":"ark","baseUrl":"b","textModel":"t",)"
          R"("apiKeyCiphertext":"secret","modelMetadata":{"b":1,"a":2},"models":[["i","n","m","text","ark"]]})")),
      out);
  // The ciphertext given above does not appear; its presence shows just as configured being true.
  // The view has its own member order, with videoConfig ahead of modelMetadata, the reverse of
  // their positions in the profile. The binding given as an array is written as a full object with
  // its defaults, and the metadata keys are sorted.
  EXPECT_EQ(out,
            R"({"id":"p","name":"n","presetId":null,"models":[{"id":"i","name":"n","model":"m",)"
            R"("capability":"text","protocol":"ark","enabled":true,"video":null,"metadata":null}],)"
            R"("videoConfig":null,"modelMetadata":{"a":2,"b":1},"protocol":"ark","baseUrl":"b",)"
            R"("textModel":"t","imageModel":null,"videoModel":null,"speechModel":null,)"
            R"("capabilities":["text"],"configured":true,"enabled":true})");
}

} // namespace
} // namespace kavro::ai

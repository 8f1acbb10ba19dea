/*
 * Pins how a video configuration is read and written. The same input goes through the text reader
 * and through a parsed JSON value, and both results are compared as compact text or as an error
 * message. The two readers share their rules but differ in order and position: text errors carry a
 * line and column, while value errors do not. Helpers build an object or an array around the
 * member under test, and further tests cover the configuration as an optional member and its
 * pretty form inside an outer document.
 */
#include "ai/records/generic_video_config.hpp"
#include "tests/ai/records/record_reading.hpp"

#include <gtest/gtest.h>
#include <string>
#include <string_view>

namespace kavro::ai {
namespace {

using testing::from_text;
using testing::from_value;

// The nine required keys, each an empty text.
constexpr std::string_view required_keys =
    R"("submitEndpoint":"","statusEndpoint":"","idPointer":"","statusPointer":"",)"
    R"("resultPointer":"","modelField":"","promptField":"","ratioField":"","durationField":"")";

// The members under test go before the required keys, so the expected columns count from the
// opening brace whatever follows. For "auth":null the value ends at column 12. An empty argument
// adds no comma, which would otherwise make the object malformed.
std::string with_required(std::string_view members) {
  std::string text = "{";
  text += members;
  if (!members.empty())
    text += ',';
  text += required_keys;
  text += '}';
  return text;
}

// 16 elements that read (positions 0 to 15), then `rest`.
std::string array_of(std::string_view rest) {
  // The elements follow the order in which the record is written: four nulls, the query and
  // headers maps, nine nulls, then the fileFields list. A non-empty rest must begin with its own
  // comma, and its first element lands on position 16, submitEndpoint.
  std::string text =
      R"([null,null,null,null,{},{},null,null,null,null,null,null,null,null,null,[])";
  text += rest;
  text += ']';
  return text;
}

// The key order here is also the position order of the array form. Moving a field in the record
// therefore changes the written bytes and the meaning of arrays alike, and the array tests fail
// together with this text.
constexpr std::string_view defaults_written =
    R"({"createMethod":null,"bodyTemplate":null,"statusBodyTemplate":null,)"
    R"("cancelBodyTemplate":null,"query":{},"headers":{},"authHeader":null,"authPrefix":null,)"
    R"("pollIntervalSeconds":null,"timeoutSeconds":null,"resultEndpoint":null,)"
    R"("resultResponseType":null,"resultMethod":null,"resultBodyTemplate":null,)"
    R"("errorPointer":null,"fileFields":[],"submitEndpoint":"","statusEndpoint":"",)"
    R"("cancelEndpoint":null,"idPointer":"","statusPointer":"","resultPointer":"",)"
    R"("modelField":"","promptField":"","ratioField":"","durationField":"","imageField":null,)"
    R"("auth":"bearer","statusMethod":"GET","cancelMethod":"DELETE","queued":["queued"],)"
    R"("processing":["processing","running"],"succeeded":["succeeded","completed"],)"
    R"("failed":["failed","cancelled"]})";

TEST(GenericVideoConfig, only_the_required_keys_read_with_every_default_and_write_all_34_keys) {
  EXPECT_EQ(from_text<GenericVideoConfig>(with_required("")), defaults_written);
  EXPECT_EQ(from_value<GenericVideoConfig>(with_required("")), defaults_written);
  // The same record as an array of 26 elements, positions 26 to 33 taking their defaults.
  std::string array = array_of(R"(,"","",null,"","","","","","","")");
  // The ten added elements fill positions 16 to 25, with the null at position 18 standing for
  // cancelEndpoint. The array may stop there because every field from imageField on has a default
  // in array form.
  EXPECT_EQ(from_text<GenericVideoConfig>(array), defaults_written);
  EXPECT_EQ(from_value<GenericVideoConfig>(array), defaults_written);
}

TEST(GenericVideoConfig, explicit_values_are_kept_as_read) {
  // The input mixes forms on purpose: an empty list given explicitly, which must not be replaced
  // by the default list, and file fields written once as an object and once as an array.
  auto read = json::read_record<GenericVideoConfig>(std::string_view(with_required(
      R"("auth":"none","queued":[],"timeoutSeconds":18446744073709551615,)"
      R"("bodyTemplate":{"b":1,"a":[2.5,1e16]},"headers":{"X":"1","X":"2"},)"
      R"("fileFields":[{"field":"f","fileVariable":"v"},["g","w"]],"cancelEndpoint":null)")));
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(read->auth, "none");
  EXPECT_TRUE(read->queued.empty());
  // This is the largest unsigned 64-bit value. A reader that went through a double would not keep
  // it exactly.
  EXPECT_EQ(read->timeout_seconds, 18446744073709551615ULL);
  // A repeated key inside a map is no error and the last value wins, unlike a repeated field of
  // the record, which the text reader refuses.
  EXPECT_EQ(read->headers.at("X"), "2");
  EXPECT_EQ(read->file_fields, (std::vector<FileField>{{"f", "v"}, {"g", "w"}}));
  EXPECT_FALSE(read->cancel_endpoint.has_value());
  std::string compact;
  write_generic_video_config_compact(*read, compact);
  // The template comes out with its keys sorted and 1e16 spelled 1e+16, so a kept JSON value is
  // not a copy of the input bytes.
  EXPECT_NE(compact.find(R"("bodyTemplate":{"a":[2.5,1e+16],"b":1})"), std::string::npos)
      << compact;
  EXPECT_NE(compact.find(R"("fileFields":[{"field":"f","fileVariable":"v"},)"
                         R"({"field":"g","fileVariable":"w"}])"),
            std::string::npos)
      << compact;
  // Written and read back, compact and pretty, the record is the same (shown compact: a JSON
  // value's equality depends on its member order).
  EXPECT_EQ(testing::from_text<GenericVideoConfig>(compact), compact);
  // The text helper shows what it read in compact form, so the pretty text is also compared with
  // the compact one. Equality means that both layouts carry the same record.
  std::string pretty;
  json::Writer writer(pretty, pretty_document);
  write_generic_video_config_pretty(writer, *read);
  EXPECT_EQ(testing::from_text<GenericVideoConfig>(pretty), compact);
}

// The same input may have two different outcomes. A syntax fault shows as "parse error" on the
// value side, because the input must be parsed before the record reader sees it, and a text fault
// carries its position.
struct ConfigCase {
  std::string input;
  std::string text;  // from the text reader
  std::string value; // from the parsed value
};

TEST(GenericVideoConfig, refuses_with_the_first_fault_in_reading_order) {
  const std::string invalid_length = "invalid length ";
  const std::string with_34 = ", expected struct GenericVideoConfig with 34 elements";
  // An array fails at the first position it lacks that has no default there: none of the 16
  // leading fields stops it, so "[]" reports 16. Position 18, cancelEndpoint, must be present in
  // an array although an object may omit it, hence the case of length 18. A surplus element is
  // trailing characters to the text reader but a length of 35 to the value reader. A repeated
  // field is an error only in text, since a parsed object holds one member per key; the file field
  // given "field" twice then fails for lacking fileVariable instead.
  const ConfigCase cases[] = {
      {"{}", "error: missing field `submitEndpoint` at line 1 column 2",
       "error: missing field `submitEndpoint`"},
      {R"({"submitEndpoint":"","resultPointer":""})",
       "error: missing field `statusEndpoint` at line 1 column 40",
       "error: missing field `statusEndpoint`"},
      {"[]", "error: " + invalid_length + "16" + with_34 + " at line 1 column 2",
       "error: " + invalid_length + "16" + with_34},
      {array_of(R"(,"a","b")"),
       "error: " + invalid_length + "18" + with_34 + " at line 1 column 83",
       "error: " + invalid_length + "18" + with_34},
      {array_of(R"(,"a","b",null)"),
       "error: " + invalid_length + "19" + with_34 + " at line 1 column 88",
       "error: " + invalid_length + "19" + with_34},
      {array_of(R"(,"","",null,"","","","","","","","a","b","c","d",[],[],[],[],null)"),
       "error: trailing characters at line 1 column 136",
       "error: invalid length 35, expected fewer elements in array"},
      {array_of(R"(,"","",null,"","","","","","","","a","b","c","d",[],[],[],[],)"),
       "error: trailing comma at line 1 column 136",
       "parse error: trailing comma at line 1 column 136"},
      {"null", "error: invalid type: null, expected struct GenericVideoConfig at line 1 column 4",
       "error: invalid type: null, expected struct GenericVideoConfig"},
      {R"("x")",
       "error: invalid type: string \"x\", expected struct GenericVideoConfig at line 1 column 3",
       "error: invalid type: string \"x\", expected struct GenericVideoConfig"},
      {"", "error: EOF while parsing a value at line 1 column 0",
       "parse error: EOF while parsing a value at line 1 column 0"},
      {with_required(R"("auth":null)"),
       "error: invalid type: null, expected a string at line 1 column 12",
       "error: invalid type: null, expected a string"},
      {with_required(R"("queued":null)"),
       "error: invalid type: null, expected a sequence at line 1 column 14",
       "error: invalid type: null, expected a sequence"},
      {with_required(R"("queued":["a",null])"),
       "error: invalid type: null, expected a string at line 1 column 19",
       "error: invalid type: null, expected a string"},
      {with_required(R"("timeoutSeconds":-1)"),
       "error: invalid value: integer `-1`, expected u64 at line 1 column 20",
       "error: invalid value: integer `-1`, expected u64"},
      {with_required(R"("timeoutSeconds":1.5)"),
       "error: invalid type: floating point `1.5`, expected u64 at line 1 column 21",
       "error: invalid type: floating point `1.5`, expected u64"},
      {with_required(R"("timeoutSeconds":30.0)"),
       "error: invalid type: floating point `30.0`, expected u64 at line 1 column 22",
       "error: invalid type: floating point `30.0`, expected u64"},
      {with_required(R"("timeoutSeconds":1e20)"),
       "error: invalid type: floating point `1e+20`, expected u64 at line 1 column 22",
       "error: invalid type: floating point `1e+20`, expected u64"},
      {with_required(R"("timeoutSeconds":"30")"),
       "error: invalid type: string \"30\", expected u64 at line 1 column 22",
       "error: invalid type: string \"30\", expected u64"},
      {with_required(R"("timeoutSeconds":1e400)"), "error: number out of range at line 1 column 23",
       "parse error: number out of range at line 1 column 23"},
      {with_required(R"("headers":{"X":1})"),
       "error: invalid type: integer `1`, expected a string at line 1 column 17",
       "error: invalid type: integer `1`, expected a string"},
      {with_required(R"("headers":[])"),
       "error: invalid type: sequence, expected a map at line 1 column 11",
       "error: invalid type: sequence, expected a map"},
      // Text reports the member written first; a value the one whose key sorts first.
      {with_required(R"("timeoutSeconds":-1,"auth":5)"),
       "error: invalid value: integer `-1`, expected u64 at line 1 column 20",
       "error: invalid type: integer `5`, expected a string"},
      {with_required(R"("auth":"a","auth":"a")"),
       "error: duplicate field `auth` at line 1 column 18", R"({"createMethod")"},
      {with_required(R"("createMethod":null,"createMethod":"POST")"),
       "error: duplicate field `createMethod` at line 1 column 35", ""},
      {with_required(R"("Auth":5,"x":{"y":[1,{"z":null}]},"x":1)"), "", ""},
      {with_required(R"("fileFields":[null])"),
       "error: invalid type: null, expected struct FileField at line 1 column 19",
       "error: invalid type: null, expected struct FileField"},
      {with_required(R"("fileFields":[["a"]])"),
       "error: invalid length 1, expected struct FileField with 2 elements at line 1 column 20",
       "error: invalid length 1, expected struct FileField with 2 elements"},
      {with_required(R"("fileFields":[["a","b","c"]])"),
       "error: trailing characters at line 1 column 25",
       "error: invalid length 3, expected fewer elements in array"},
      {with_required(R"("fileFields":[["a","b",]])"), "error: trailing comma at line 1 column 25",
       "parse error: trailing comma at line 1 column 25"},
      {with_required(R"("fileFields":[{"field":"f"}])"),
       "error: missing field `fileVariable` at line 1 column 28",
       "error: missing field `fileVariable`"},
      {with_required(R"("fileFields":[{"fileVariable":1,"field":2}])"),
       "error: invalid type: integer `1`, expected a string at line 1 column 32",
       "error: invalid type: integer `2`, expected a string"},
      {with_required(R"("fileFields":[{"field":"a","field":"b"}])"),
       "error: duplicate field `field` at line 1 column 35", "error: missing field `fileVariable`"},
      {with_required(R"("fileFields":{})"),
       "error: invalid type: map, expected a sequence at line 1 column 14",
       "error: invalid type: map, expected a sequence"},
  };
  for (const auto& [input, text, value] : cases) {
    std::string from_text_reader = from_text<GenericVideoConfig>(input);
    // Both readers run on the same input before either result is judged, so one case shows where
    // they part.
    std::string from_value_reader = from_value<GenericVideoConfig>(input);
    // An empty expectation: the read succeeds; a JSON object: it starts so.
    if (text.empty() || text.starts_with('{')) {
      // Only the opening brace is checked here: these cases settle that the input is accepted, not
      // what it reads as.
      EXPECT_TRUE(from_text_reader.starts_with('{')) << input << "\n" << from_text_reader;
    } else {
      EXPECT_EQ(from_text_reader, text) << input;
    }
    if (value.empty() || value.starts_with('{')) {
      EXPECT_TRUE(from_value_reader.starts_with('{')) << input << "\n" << from_value_reader;
    } else {
      // An exact comparison also proves that the value reader adds no position to its message.
      EXPECT_EQ(from_value_reader, value) << input;
    }
  }
}

// A provider profile's optional configuration member.
struct ProfileWithVideo {
  // The optional wrapper is what accepts null. Passed directly to the configuration reader, null
  // is refused as the wrong type.
  std::optional<GenericVideoConfig> video;
  static constexpr auto json_record =
      json::record("struct ProfileWithVideo", json::field("video", &ProfileWithVideo::video));
};

TEST(GenericVideoConfig, optional_config_reads_null_as_none_and_the_image_task_form_refuses_it) {
  auto none = json::read_record<ProfileWithVideo>(std::string_view(R"({"video":null})"));
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->video.has_value());
  // A value of the wrong kind is reported against the inner record, not the wrapper, and the text
  // reader's column 13 is the last letter of true.
  EXPECT_EQ(
      json::read_record<ProfileWithVideo>(std::string_view(R"({"video":true})")).error().message,
      "invalid type: boolean `true`, expected struct GenericVideoConfig at line 1 column 13");
  EXPECT_EQ(json::read_record<ProfileWithVideo>(*json::parse(R"({"video":3})")).error().message,
            "invalid type: integer `3`, expected struct GenericVideoConfig");
}

TEST(GenericVideoConfig, pretty_writer_indents_from_the_writers_depth) {
  auto config = json::read_record<GenericVideoConfig>(std::string_view(with_required("")));
  ASSERT_TRUE(config.has_value());
  std::string out;
  json::Writer writer(out, pretty_document);
  // Two objects are opened by hand, so the configuration is written at depth two. The call
  // supplies only the value: the caller must write the key before it and close the outer objects
  // after it.
  writer.begin_object();
  writer.key("a");
  writer.begin_object();
  writer.key("video");
  write_generic_video_config_pretty(writer, *config);
  writer.end_object();
  writer.end_object();
  // At depth two the "video" key has four spaces, the configuration's members six and the list
  // elements eight. A writer that restarted at depth zero would give two spaces to the members.
  EXPECT_NE(out.find("\"video\": {\n      \"createMethod\": null,\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\n      \"queued\": [\n        \"queued\"\n      ],\n"), std::string::npos)
      << out;
  // An empty map stays on one line even in the pretty form.
  EXPECT_NE(out.find("\n      \"query\": {},\n"), std::string::npos) << out;
  // The three closing braces step back through four, two and zero spaces, which shows that the
  // configuration leaves the writer at the depth where it found it.
  EXPECT_NE(out.find("\n    }\n  }\n}"), std::string::npos) << out;
}

} // namespace
} // namespace kavro::ai

/*
 * Checks how ArgumentReader turns the argument "v" of a command into a C++ value, by the kind in
 * the command's row. The table tests hand run_cases a kind, the JSON arguments and the expected
 * text; read_kind builds a one-argument command, picks the C++ type for the kind, and read_as
 * reads the value and writes it back as JSON or gives the error text. Success and failure are thus
 * compared as plain strings, and the error wording is part of what is pinned. The last two tests
 * use the reader directly, for a bytes payload and for large content read twice.
 */
#include "core/json/record.hpp"
#include "core/json/writer.hpp"
#include "shell/commands/arguments.hpp"

#include <cstdint>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace kavro::shell {
namespace {

// Record argument of the tests. Its size may be left out although it is declared with the plain
// json::field, because its type is an optional: {"name":"a"} reads well and is written back with
// "size":null.
struct ProbeRecord {
  std::string name;
  std::optional<std::uint32_t> size;

  // The first text is what a type error names as expected, as in "expected struct ProbeRecord".
  // The order of the fields counts too: the array ["a",3] fills name and then size, and writing
  // keeps the same order.
  static constexpr auto json_record =
      json::record("struct ProbeRecord", json::field("name", &ProbeRecord::name),
                   json::field("size", &ProbeRecord::size));
};

// Element type of the ice_list cases; being local to this test, it shows that the kind is not
// bound to one server type.
struct ProbeServer {
  std::vector<std::string> urls;
  std::string username;

  // The two forms of field differ when the member is absent: without urls the read fails with
  // "missing field `urls`", while without username the text stays empty and is still written, as
  // "username":"".
  static constexpr auto json_record =
      json::record("struct ProbeServer", json::field("urls", &ProbeServer::urls),
                   json::optional_field("username", &ProbeServer::username));
};

// The kind follows from the C++ type at compile time, so a wrong mapping stops the build instead
// of failing a test. A vector has several outcomes: bytes for std::uint8_t elements, ice_list for
// a vector of records.
static_assert(argument_kind_of<ProbeRecord>() == ArgumentKind::record);
static_assert(argument_kind_of<std::vector<ProbeServer>>() == ArgumentKind::ice_list);
static_assert(argument_kind_of<std::vector<std::uint8_t>>() == ArgumentKind::bytes);
static_assert(argument_kind_of<std::optional<json::Value>>() == ArgumentKind::optional_json);
static_assert(argument_kind_of<PathArgument>() == ArgumentKind::path);
static_assert(argument_kind_of<FileNameArgument>() == ArgumentKind::file_name);
// Types that no argument kind stands for give an empty result. An optional std::uint32_t is among
// them, although it is fine as a field inside a record such as ProbeRecord::size.
static_assert(!argument_kind_of<std::int32_t>().has_value());
static_assert(!argument_kind_of<std::optional<std::uint32_t>>().has_value());
static_assert(!argument_kind_of<std::vector<std::uint32_t>>().has_value());

// A command of one argument "v" of the kind.
CommandSpec probe(const ArgumentSpec (&argument)[1]) {
  // The command name "probe" shows up in the expected error texts, so refused and kMissing must
  // change along with it.
  return CommandSpec{"probe", "test", ExecutionMode::inline_call, IsolatedAnswer::passes, argument};
}

// Reads "v" as T and gives back one comparable text. The "error: " prefix keeps the two outcomes
// apart, since no JSON value begins that way.
template <class T> std::string read_as(const CommandSpec& command, const Payload& payload) {
  ArgumentReader reader(command, payload);
  auto value = reader.read<T>("v");
  if (!value)
    return "error: " + value.error().message;
  std::string out;
  json::Writer writer(out);
  // Path and file-name arguments are wrapper types whose content is in their text member, so they
  // are written as a plain JSON string; the other types go through their codec.
  if constexpr (NamingArgument<T>)
    writer.string(value->text);
  else
    json::Codec<T>::write(writer, *value);
  return out;
}

// What the probe's path and file-name arguments answer for a text that cannot name a file.
constexpr std::string_view kProbeRefusal = "探针路径无效";

// The argument "v" read as the kind, written back as JSON, or the error text.
std::string read_kind(ArgumentKind kind, const std::string& args) {
  // The refusal text is set for whatever kind is asked, but the expected results show it only for
  // path and file_name; other kinds answer with the invalid-args text.
  const ArgumentSpec argument[1] = {{"v", kind, {}, kProbeRefusal}};
  const CommandSpec command = probe(argument);
  const Payload payload = Payload::json_text(args);
  using K = ArgumentKind;
  // Pairs each kind with the C++ type it is read as; the type must agree with the kind in the row
  // built above. A new kind needs a case here, or its reads give "unreachable" and fail the
  // comparison.
  switch (kind) {
  case K::text:
    return read_as<std::string>(command, payload);
  case K::optional_text:
    return read_as<std::optional<std::string>>(command, payload);
  case K::boolean:
    return read_as<bool>(command, payload);
  case K::optional_boolean:
    return read_as<std::optional<bool>>(command, payload);
  case K::u8:
    return read_as<std::uint8_t>(command, payload);
  case K::u16:
    return read_as<std::uint16_t>(command, payload);
  case K::u32:
    return read_as<std::uint32_t>(command, payload);
  case K::u64:
    return read_as<std::uint64_t>(command, payload);
  case K::optional_json:
    return read_as<std::optional<json::Value>>(command, payload);
  case K::text_list:
    return read_as<std::vector<std::string>>(command, payload);
  case K::json_list:
    return read_as<std::vector<json::Value>>(command, payload);
  case K::bytes:
    return read_as<std::vector<std::uint8_t>>(command, payload);
  case K::ice_list:
    return read_as<std::vector<ProbeServer>>(command, payload);
  case K::record:
    return read_as<ProbeRecord>(command, payload);
  case K::path:
    return read_as<PathArgument>(command, payload);
  case K::file_name:
    return read_as<FileNameArgument>(command, payload);
  }
  return "unreachable";
}

// The whole error text for a message about "v". For example, refused("missing field `name`") gives
// "error: invalid args `v` for command `probe`: missing field `name`".
std::string refused(std::string_view message) {
  return "error: invalid args `v` for command `probe`: " + std::string(message);
}

// One row of a table test: the kind, the full JSON payload (not just the value of "v"), and the
// exact text read_kind must return.
struct KindCase {
  ArgumentKind kind;
  std::string args;
  std::string expected; // the value written back, or refused(...)
};

// Uses EXPECT_EQ, so a failing row does not hide the rows after it; the kind and the payload are
// printed because the failure's location is the same for all rows.
void run_cases(const std::vector<KindCase>& cases) {
  for (const KindCase& c : cases) {
    EXPECT_EQ(read_kind(c.kind, c.args), c.expected)
        << argument_kind_name(c.kind) << " from " << c.args;
  }
}

// Answer for a required argument whose key is absent. It differs from the answer for a key holding
// null, which is a type error.
const std::string kMissing = refused("command probe missing required key v");

TEST(ArgumentKinds, text_and_bool_take_only_their_json_type) {
  using K = ArgumentKind;
  // No conversion happens between JSON types: 1 and "true" are not booleans, and 5 is not a text.
  // For the optional kinds an absent key and a null both read as null, but a value of the wrong
  // type is still refused, with the same text as for the required kind.
  run_cases({
      {K::text, R"({"v":"héllo"})", R"("héllo")"},
      {K::text, R"({"v":""})", R"("")"},
      {K::text, "{}", kMissing},
      {K::text, R"({"v":null})", refused("invalid type: null, expected a string")},
      {K::text, R"({"v":5})", refused("invalid type: integer `5`, expected a string")},
      {K::text, R"({"v":true})", refused("invalid type: boolean `true`, expected a string")},
      {K::text, R"({"v":["a"]})", refused("invalid type: sequence, expected a string")},
      {K::text, R"({"v":{}})", refused("invalid type: map, expected a string")},
      {K::optional_text, R"({"v":"a"})", R"("a")"},
      {K::optional_text, "{}", "null"},
      {K::optional_text, R"({"v":null})", "null"},
      {K::optional_text, R"({"v":1.5})",
       refused("invalid type: floating point `1.5`, expected a string")},
      {K::boolean, R"({"v":false})", "false"},
      {K::boolean, "{}", kMissing},
      {K::boolean, R"({"v":null})", refused("invalid type: null, expected a boolean")},
      {K::boolean, R"({"v":"true"})", refused("invalid type: string \"true\", expected a boolean")},
      {K::boolean, R"({"v":1})", refused("invalid type: integer `1`, expected a boolean")},
      {K::optional_boolean, R"({"v":true})", "true"},
      {K::optional_boolean, "{}", "null"},
      {K::optional_boolean, R"({"v":null})", "null"},
      {K::optional_boolean, R"({"v":0})", refused("invalid type: integer `0`, expected a boolean")},
  });
}

// A path or a file name is text; one holding a NUL byte would name the file before it, and is
// answered with the row's own text alone, not the reader's invalid-args text.
TEST(ArgumentKinds, paths_and_file_names_are_texts_that_can_name_a_file) {
  using K = ArgumentKind;
  // Built without refused(), since this answer carries neither the argument's name nor the
  // command's.
  const std::string refusal = "error: " + std::string(kProbeRefusal);
  // Both kinds must pass the same rows: a file name may hold slashes, and an empty text is
  // accepted. Only a NUL brings the row's refusal; a missing key, null or a list gets the ordinary
  // invalid-args answers.
  for (const K kind : {K::path, K::file_name}) {
    run_cases({
        {kind, R"({"v":"/home/u/a b.png"})", R"("/home/u/a b.png")"},
        {kind, R"({"v":"相册/照片.png"})", R"("相册/照片.png")"},
        {kind, R"({"v":""})", R"("")"},
        {kind, R"({"v":"/home/u\u0000junk"})", refusal},
        {kind, R"({"v":"\u0000"})", refusal},
        {kind, "{}", kMissing},
        {kind, R"({"v":null})", refused("invalid type: null, expected a string")},
        {kind, R"({"v":["a"]})", refused("invalid type: sequence, expected a string")},
    });
  }
}

TEST(ArgumentKinds, unsigned_numbers_refuse_negatives_fractions_and_values_past_their_maximum) {
  using K = ArgumentKind;
  // Two failures are told apart. An integer outside the range is an invalid value, as 256 for u8
  // or -1. A number read as floating point is an invalid type even when it is whole: 1.0, 1e2
  // (reported as 100.0) and -0 (reported as -0.0) are all refused. The largest value of each width
  // is accepted.
  run_cases({
      {K::u8, R"({"v":0})", "0"},
      {K::u8, R"({"v":255})", "255"},
      {K::u8, R"({"v":256})", refused("invalid value: integer `256`, expected u8")},
      {K::u8, R"({"v":-1})", refused("invalid value: integer `-1`, expected u8")},
      {K::u16, R"({"v":65535})", "65535"},
      {K::u16, R"({"v":65536})", refused("invalid value: integer `65536`, expected u16")},
      {K::u32, R"({"v":4294967295})", "4294967295"},
      {K::u32, R"({"v":4294967296})", refused("invalid value: integer `4294967296`, expected u32")},
      {K::u32, R"({"v":2.5})", refused("invalid type: floating point `2.5`, expected u32")},
      {K::u32, R"({"v":1.0})", refused("invalid type: floating point `1.0`, expected u32")},
      {K::u32, R"({"v":1e2})", refused("invalid type: floating point `100.0`, expected u32")},
      {K::u32, R"({"v":-0})", refused("invalid type: floating point `-0.0`, expected u32")},
      {K::u32, R"({"v":"7"})", refused("invalid type: string \"7\", expected u32")},
      {K::u32, R"({"v":null})", refused("invalid type: null, expected u32")},
      {K::u32, "{}", kMissing},
      {K::u64, R"({"v":18446744073709551615})", "18446744073709551615"},
      {K::u64, R"({"v":-9223372036854775808})",
       refused("invalid value: integer `-9223372036854775808`, expected u64")},
  });
  // Past the 64-bit range a number is read as a float, which no unsigned kind takes.
  EXPECT_TRUE(read_kind(ArgumentKind::u64, R"({"v":18446744073709551616})")
                  .starts_with(refused("invalid type: floating point `")));
}

TEST(ArgumentKinds, lists_and_bytes_check_every_element) {
  using K = ArgumentKind;
  // An element of the wrong type fails the whole list, and the message is the element's own,
  // without its position: ["a",1] answers that integer `1` is no string. An empty list is a value,
  // while null is refused. Bytes are taken only as an array of numbers from 0 to 255, so a text
  // such as "AAE=" is not decoded.
  run_cases({
      {K::text_list, R"({"v":["a","b"]})", R"(["a","b"])"},
      {K::text_list, R"({"v":[]})", "[]"},
      {K::text_list, "{}", kMissing},
      {K::text_list, R"({"v":null})", refused("invalid type: null, expected a sequence")},
      {K::text_list, R"({"v":"a"})", refused("invalid type: string \"a\", expected a sequence")},
      {K::text_list, R"({"v":["a",1]})", refused("invalid type: integer `1`, expected a string")},
      {K::text_list, R"({"v":[null]})", refused("invalid type: null, expected a string")},
      {K::json_list, R"({"v":[1,"a",null,{"b":[]}]})", R"([1,"a",null,{"b":[]}])"},
      {K::json_list, R"({"v":{"a":1}})", refused("invalid type: map, expected a sequence")},
      {K::json_list, "{}", kMissing},
      {K::bytes, R"({"v":[0,1,255]})", "[0,1,255]"},
      {K::bytes, R"({"v":[]})", "[]"},
      {K::bytes, "{}", kMissing},
      {K::bytes, R"({"v":[256]})", refused("invalid value: integer `256`, expected u8")},
      {K::bytes, R"({"v":[1,-1]})", refused("invalid value: integer `-1`, expected u8")},
      {K::bytes, R"({"v":[1.5]})", refused("invalid type: floating point `1.5`, expected u8")},
      {K::bytes, R"({"v":["1"]})", refused("invalid type: string \"1\", expected u8")},
      {K::bytes, R"({"v":null})", refused("invalid type: null, expected a sequence")},
      {K::bytes, R"({"v":"AAE="})", refused("invalid type: string \"AAE=\", expected a sequence")},
  });
}

TEST(ArgumentKinds, json_and_records_use_their_own_readers) {
  using K = ArgumentKind;
  // An optional JSON argument keeps whatever value it is given, and an absent key reads as null.
  // Records take an object or an array of the fields in order, and a fault inside one is reported
  // under the argument "v" without naming the inner field's path, as for the size of -3.
  run_cases({
      {K::optional_json, R"({"v":{"b":[1,2]}})", R"({"b":[1,2]})"},
      {K::optional_json, R"({"v":0})", "0"},
      {K::optional_json, R"({"v":null})", "null"},
      {K::optional_json, "{}", "null"},
      {K::record, R"({"v":{"name":"a","size":3}})", R"({"name":"a","size":3})"},
      {K::record, R"({"v":{"name":"a"}})", R"({"name":"a","size":null})"},
      {K::record, R"({"v":["a",3]})", R"({"name":"a","size":3})"},
      {K::record, R"({"v":{"size":3}})", refused("missing field `name`")},
      {K::record, R"({"v":{"name":"a","size":-3}})",
       refused("invalid value: integer `-3`, expected u32")},
      {K::record, R"({"v":null})", refused("invalid type: null, expected struct ProbeRecord")},
      {K::record, R"({"v":"a"})",
       refused("invalid type: string \"a\", expected struct ProbeRecord")},
      {K::record, "{}", kMissing},
      {K::ice_list, R"({"v":[{"urls":["stun:a"]}]})", R"([{"urls":["stun:a"],"username":""}])"},
      {K::ice_list, R"({"v":[{"username":"u"}]})", refused("missing field `urls`")},
      {K::ice_list, R"({"v":{}})", refused("invalid type: map, expected a sequence")},
      {K::ice_list, "{}", kMissing},
  });
}

TEST(ArgumentReader, ignores_members_it_does_not_read_and_keeps_the_later_of_a_repeated_key) {
  // With a repeated key only the later value counts, for faults as well: [300] followed by [6]
  // succeeds, while [1,2] followed by [300] fails. The blank in "[ 3]" is what makes that content
  // not the plain form, so the rows cover both orders of the two forms.
  run_cases({
      {ArgumentKind::text, R"({"other":[1,{"x":null}],"v":"a"})", R"("a")"},
      {ArgumentKind::text, R"({"v":"first","v":"second"})", R"("second")"},
      {ArgumentKind::bytes, R"({"v":[1],"v":[2,3]})", "[2,3]"},
      // The plain form is read while the arguments are checked, any other later: a repeated key
      // still takes the later value, whichever form each has.
      {ArgumentKind::bytes, R"({"v":[1,2],"v":[ 3]})", "[3]"},
      {ArgumentKind::bytes, R"({"v":[ 1],"v":[4,5]})", "[4,5]"},
      {ArgumentKind::bytes, R"({"v":[1,2],"v":[300]})",
       refused("invalid value: integer `300`, expected u8")},
      {ArgumentKind::bytes, R"({"v":[300],"v":[6]})", "[6]"},
      // A payload that is no object holds no argument.
      {ArgumentKind::text, R"(["v"])", kMissing},
      {ArgumentKind::optional_text, "5", "null"},
  });
}

TEST(ArgumentReader, a_payload_that_is_no_json_fails_every_argument_with_the_reader_message) {
  // The text stops after its eighth character, before the closing brace, and the column given is
  // that of the last character read.
  EXPECT_EQ(read_kind(ArgumentKind::text, R"({"v":"a")"),
            refused("EOF while parsing an object at line 1 column 8"));
  // The value of "v" is complete here, yet the read fails, and an optional argument does not fall
  // back to null. Column 11 is the x after the closed object and the blank.
  EXPECT_EQ(read_kind(ArgumentKind::optional_text, R"({"v":"a"} x)"),
            refused("trailing characters at line 1 column 11"));
  // Column 10 is the brace that stands where the array should go on or end.
  EXPECT_EQ(read_kind(ArgumentKind::bytes, R"({"v":[1,2})"),
            refused("expected `,` or `]` at line 1 column 10"));
  // A fault after byte content that was read at once is still the payload's fault.
  EXPECT_EQ(read_kind(ArgumentKind::bytes, R"({"v":[1,2],"w":tru})"),
            refused("expected ident at line 1 column 19"));
  // The array itself is closed, so the fault reported is that of the unfinished object around it.
  EXPECT_EQ(read_kind(ArgumentKind::bytes, R"({"v":[1,2])"),
            refused("EOF while parsing an object at line 1 column 10"));
}

// An optional argument reads as null when its key is absent, but a bytes payload has no keys at
// all, and there the optional read must fail rather than pass as not given.
TEST(ArgumentReader, a_bytes_payload_fails_every_argument_optional_ones_included) {
  const ArgumentSpec arguments[2] = {{"fileName", ArgumentKind::text},
                                     {"safeMediaName", ArgumentKind::optional_boolean}};
  const CommandSpec command{"upload_media_to_device", "toolbox", ExecutionMode::task,
                            IsolatedAnswer::refused, arguments};
  const Payload payload = Payload::raw_bytes({1, 2, 3});
  ArgumentReader reader(command, payload);
  auto name = reader.read<std::string>("fileName");
  ASSERT_FALSE(name);
  EXPECT_EQ(name.error().message,
            "invalid args `fileName` for command `upload_media_to_device`: command "
            "upload_media_to_device expected a value for key fileName but the IPC call used a "
            "bytes payload");
  auto safe = reader.read<std::optional<bool>>("safeMediaName");
  ASSERT_FALSE(safe);
  EXPECT_TRUE(safe.error().message.ends_with("but the IPC call used a bytes payload"));
}

// Covers content of 1,048,576 elements, where each number is the index modulo 256, and shows that
// reading an argument does not use it up.
TEST(ArgumentReader, reads_large_byte_content_straight_from_the_text) {
  const ArgumentSpec argument[1] = {{"v", ArgumentKind::bytes}};
  const CommandSpec command = probe(argument);
  std::string args = R"({"v":[)";
  constexpr std::size_t count = 1 << 20;
  for (std::size_t i = 0; i < count; ++i) {
    // JSON allows no trailing comma, so the separator goes before each element but the first.
    if (i > 0)
      args += ',';
    args += std::to_string(i % 256);
  }
  args += "]}";
  const Payload payload = Payload::json_text(std::move(args));
  ArgumentReader reader(command, payload);
  auto bytes = reader.read<std::vector<std::uint8_t>>("v");
  ASSERT_TRUE(bytes) << bytes.error().message;
  // Fatal on a wrong size, because the element checks after it index into the vector.
  ASSERT_EQ(bytes->size(), count);
  // 257 modulo 256 is 1, and the last index, 1,048,575, leaves 255.
  EXPECT_EQ((*bytes)[257], 1);
  EXPECT_EQ(bytes->back(), 255);
  // The bytes were handed over; asked for again, they are read from the text again.
  auto again = reader.read<std::vector<std::uint8_t>>("v");
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(*again, *bytes);
}

} // namespace
} // namespace kavro::shell

/*
 * Checks how C++ structs described by a json_record table are read from JSON text or from a parsed
 * value, and written back. The table gives the keys, their order, which fields may be absent and
 * their defaults; reader and writer both follow it. Refusals are compared word for word, with line
 * and column for text and without them for values. The structs at the top each exercise one set of
 * table options, and the tests below read, refuse or write them.
 */
#include "core/json/reader.hpp"
#include "core/json/record.hpp"

#include <cstdint>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kavro::json {
namespace {

struct Sample {
  std::string name;
  std::uint8_t level = 0;
  // The initial contents of `note` and `tags` make it visible whether a read cleared, replaced or
  // kept what was there.
  std::optional<std::string> note = "initial";
  bool flag = true;
  std::int32_t count = 0;
  std::vector<std::string> tags = {"initial"};

  // The order here is the order of elements in the array form and of keys in the output. `count`
  // has two defaults: its initializer 0 for a fresh struct, and 7 when a read finds the field
  // absent.
  static constexpr auto json_record =
      record("struct Sample", field("name", &Sample::name), field("level", &Sample::level),
             field("note", &Sample::note), optional_field("flag", &Sample::flag),
             optional_field("count", &Sample::count, 7), optional_field("tags", &Sample::tags));
};

struct Settings {
  // The map keeps its keys sorted by itself, whereas `options` depends on the key order chosen for
  // writing.
  std::map<std::string, std::string> headers;
  Value options;
  static constexpr auto json_record =
      record("struct Settings", optional_field("headers", &Settings::headers),
             optional_field("options", &Settings::options));
};

struct Strict {
  int a = 0;
  int b = 0;
  // With unknown fields refused, a key outside this table is an error that lists the accepted
  // names.
  static constexpr auto json_record =
      record("struct Strict", field("a", &Strict::a), optional_field("b", &Strict::b))
          .refuse_unknown_fields();
};

// The flag changes only how a float found in the input is spelled in a refusal, 1e+16 instead of
// 1e16.
struct SignedCounted {
  std::uint32_t count = 0;
  static constexpr auto json_record =
      record("struct SignedCounted", field("count", &SignedCounted::count))
          .signed_exponents_in_messages();
};

struct SignedHolder {
  SignedCounted inner;
  static constexpr auto json_record =
      record("struct SignedHolder", field("inner", &SignedHolder::inner))
          .signed_exponents_in_messages();
};

// A record without the flag, around one that has it.
struct UnsignedHolder {
  // This count sits outside the flagged record, so its messages must keep the unsigned form even
  // though `inner` uses the signed one.
  std::uint32_t count = 0;
  SignedCounted inner;
  static constexpr auto json_record =
      record("struct UnsignedHolder", field("count", &UnsignedHolder::count),
             optional_field("inner", &UnsignedHolder::inner));
};

// A field kind of its own: lower-case hexadecimal text, with a message of its own.
struct HexText {
  static constexpr std::string_view bad_text = "hexadecimal text expected";
  // Both read overloads share this test, so text and value input accept the same strings. Empty
  // text passes, since it holds no character outside the set.
  static ReadStatus check(std::string_view text) {
    if (text.find_first_not_of("0123456789abcdef") != std::string_view::npos) {
      return refuse(std::string(bad_text));
    }
    return {};
  }
  static ReadStatus read(TextReader& reader, std::string& out) {
    // The argument completes the message "expected ..." when the input holds something other than
    // a string.
    auto text = reader.expect_string("a hexadecimal string");
    if (!text)
      return refuse(std::move(text.error()));
    out.assign(*text);
    // The check knows nothing of the input, so `placed` adds the reader's position to its refusal.
    // `out` has been assigned by then and keeps the text even when it is refused.
    return placed(reader, check(out));
  }
  static ReadStatus read(const Value& value, std::string& out, ValueSource source) {
    // The plain string codec deals with wrong types, so its refusal says "a string" instead of "a
    // hexadecimal string". No position is added because a value has none.
    if (auto read = Codec<std::string>::read(value, out, source); !read)
      return read;
    return check(out);
  }
  static void write(Writer& writer, const std::string& value) { writer.string(value); }
};

struct Digest {
  std::string hash;
  // Naming the codec as a template argument replaces the one the member's type would get, so
  // `hash` can stay an ordinary string.
  static constexpr auto json_record =
      record("struct Digest", field<HexText>("hash", &Digest::hash));
};

struct TextCase {
  std::string_view input;
  std::string_view message;
};

// The column counts the characters taken so far in the line. A scalar is read before it is
// refused, so `{"name":5}` gives 9, while an array or map is refused before its bracket, so
// `{"name":["a"]}` gives 8. In array form `note` must be present: two elements are too few,
// although an object may leave it out.
constexpr TextCase text_refusals[] = {
    {"", "EOF while parsing a value at line 1 column 0"},
    {"5", "invalid type: integer `5`, expected struct Sample at line 1 column 1"},
    {"\"x\"", "invalid type: string \"x\", expected struct Sample at line 1 column 3"},
    {"null", "invalid type: null, expected struct Sample at line 1 column 4"},
    {"{}", "missing field `name` at line 1 column 2"},
    {"{\"level\":1}", "missing field `name` at line 1 column 11"},
    {"{\"name\":\"a\"}", "missing field `level` at line 1 column 12"},
    // The repeated key is refused before its value is looked at.
    {"{\"name\":\"a\",\"name\":tru}", "duplicate field `name` at line 1 column 18"},
    {"{\"name\":\"a\",\"name\" :1}", "duplicate field `name` at line 1 column 19"},
    {"{\"name\":\"a\",\"level\":300}",
     "invalid value: integer `300`, expected u8 at line 1 column 23"},
    {"{\"name\":\"a\",\"level\":1.0}",
     "invalid type: floating point `1.0`, expected u8 at line 1 column 23"},
    {"{\"name\":5}", "invalid type: integer `5`, expected a string at line 1 column 9"},
    {"{\"name\":[\"a\"]}", "invalid type: sequence, expected a string at line 1 column 8"},
    {"{\"name\":{}}", "invalid type: map, expected a string at line 1 column 8"},
    {"{\"level\":\"x\"}", "invalid type: string \"x\", expected u8 at line 1 column 12"},
    {"{\"name\":\"a\",\"level\":1,\"tags\":[\"t\",2]}",
     "invalid type: integer `2`, expected a string at line 1 column 35"},
    {"{\"name\":\"a\",\"level\":1,\"tags\":null}",
     "invalid type: null, expected a sequence at line 1 column 33"},
    {"{\"x\":[1,],\"name\":\"a\"}", "expected value at line 1 column 9"},
    {"{\"name\":\"a\",\"level\":1} x", "trailing characters at line 1 column 24"},
    {"{\"name\":\"a\",\"level\":1,}", "trailing comma at line 1 column 23"},
    {"[\"a\",1]", "invalid length 2, expected struct Sample with 6 elements at line 1 column 7"},
    {"[]", "invalid length 0, expected struct Sample with 6 elements at line 1 column 2"},
    {"[\"a\",1,null,false,2,[\"t\"],9]", "trailing characters at line 1 column 27"},
    {"[\"a\",1,null,false,2,[\"t\"],]", "trailing comma at line 1 column 27"},
    {"{\n  \"name\": \"a\",\n  \"level\": -1\n}",
     "invalid value: integer `-1`, expected u8 at line 3 column 13"},
    {"{\n  \"name\": \"a\"\n\n}", "missing field `level` at line 4 column 1"},
};

TEST(RecordText, refuses_with_the_peers_messages_and_positions) {
  for (const auto& [input, message] : text_refusals) {
    auto read = read_record<Sample>(input);
    ASSERT_FALSE(read.has_value()) << input;
    // The input is printed too, since several rows differ only in a character or two.
    EXPECT_EQ(read.error().message, message) << "input: " << input;
  }
}

TEST(RecordText, absent_fields_take_their_defaults_and_unknown_keys_are_passed_over) {
  // The skipped values hold a lone surrogate escape and a number too large for a double, and the
  // unknown key `x` comes twice. None of this is refused, because a passed-over value is checked
  // for syntax only.
  auto read = read_record<Sample>(
      R"({"x":{"deep":[1,"\uDEAD",{"y":null}]},"name":"a","level":255,"x":1e999})");
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(read->name, "a");
  EXPECT_EQ(read->level, 255);
  EXPECT_EQ(read->note, std::nullopt); // an optional member left out of the object is none
  EXPECT_TRUE(read->flag);             // the member's initializer
  EXPECT_EQ(read->count, 7);           // the given default
  EXPECT_EQ(read->tags, std::vector<std::string>{"initial"});
}

TEST(RecordText, read_list_replaces_the_initial_content) {
  auto read = read_record<Sample>(R"({"name":"a","level":1,"tags":["t"],"note":null})");
  ASSERT_TRUE(read.has_value());
  // The initializer's element must be gone; a reader that appended would give two tags.
  EXPECT_EQ(read->tags, std::vector<std::string>{"t"});
  EXPECT_EQ(read->note, std::nullopt);
}

TEST(RecordText, array_form_takes_fields_in_declaration_order) {
  // Four elements fill name, level, note and flag. The remaining fields are optional, so `count`
  // takes its given default 7.
  auto read = read_record<Sample>(R"(["a",1,"n",false])");
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(read->note, "n");
  EXPECT_FALSE(read->flag);
  EXPECT_EQ(read->count, 7);
}

TEST(RecordText, unknown_fields_can_be_refused) {
  auto read = read_record<Strict>(R"({"a":1,"zz":2})");
  ASSERT_FALSE(read.has_value());
  // The refusal comes at the end of the key, column 11, before its value is read.
  EXPECT_EQ(read.error().message, "unknown field `zz`, expected `a` or `b` at line 1 column 11");
}

TEST(RecordText, reads_in_place_from_a_shared_reader) {
  TextReader reader(R"(  {"name":"a","level":2} , rest)");
  Sample sample;
  ASSERT_TRUE(read_record(reader, sample).has_value());
  EXPECT_EQ(sample.level, 2);
  // Reading in place stops after the record, so the text that follows is not refused as trailing
  // characters and the caller can go on from the comma.
  EXPECT_EQ(reader.peek(), ',');
}

TEST(RecordValue, refuses_without_position_in_the_sources_member_order) {
  auto value = parse(R"({"name":5,"level":300})");
  // Both fields are wrong on purpose, so the message shows which was visited first: "level" sorts
  // before "name", but "name" comes first in the document.
  ASSERT_TRUE(value.has_value());
  // A parsed value visits members in byte order of their keys, a held one in document order.
  EXPECT_EQ(read_record<Sample>(*value, ValueSource::parsed).error().message,
            "invalid value: integer `300`, expected u8");
  EXPECT_EQ(read_record<Sample>(*value, ValueSource::held).error().message,
            "invalid type: integer `5`, expected a string");
}

TEST(RecordValue, held_value_refuses_a_repeated_field) {
  // Keeping all duplicates leaves both `name` members in the value, so that the record reader
  // meets the repeat itself.
  auto held = parse(R"({"name":"a","level":1,"name":"b"})", DuplicateKeys::keep_all);
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(read_record<Sample>(*held, ValueSource::held).error().message,
            "duplicate field `name`");
}

TEST(RecordValue, array_form_length_messages_follow_the_source) {
  auto too_long = parse(R"(["a",1,null,true,1,[],5])");
  ASSERT_TRUE(too_long.has_value());
  // One element more than the six fields. The wording depends on the source, and both count the
  // whole array, whereas the text reader stops at the extra element and reports trailing
  // characters.
  EXPECT_EQ(read_record<Sample>(*too_long, ValueSource::parsed).error().message,
            "invalid length 7, expected fewer elements in array");
  EXPECT_EQ(read_record<Sample>(*too_long, ValueSource::held).error().message,
            "invalid length 7, expected 6 elements in sequence");
  auto too_short = parse(R"(["a"])");
  // An array that is too short gives the same sentence as the text reader, only without the
  // position.
  EXPECT_EQ(read_record<Sample>(*too_short).error().message,
            "invalid length 1, expected struct Sample with 6 elements");
  EXPECT_EQ(read_record<Sample>(Value(5)).error().message,
            "invalid type: integer `5`, expected struct Sample");
}

TEST(RecordValue, reads_the_same_record_as_the_text_reader) {
  std::string_view text = R"({"tags":["x","y"],"name":"n","level":9,"count":-3,"flag":false})";
  auto from_text = read_record<Sample>(text);
  auto from_value = read_record<Sample>(*parse(text));
  ASSERT_TRUE(from_text.has_value());
  ASSERT_TRUE(from_value.has_value());
  // The structs are compared through their written form, as Sample defines no equality. The keys
  // in the input are deliberately out of declaration order.
  EXPECT_EQ(write_record(*from_text), write_record(*from_value));
}

TEST(RecordWriter, writes_every_field_in_declaration_order) {
  Sample sample;
  sample.name = "a\"b";
  sample.level = 3;
  sample.note = std::nullopt;
  sample.tags = {};
  // An empty optional is written as null and not left out. `count` is 0 here, because the default
  // 7 applies only when a read finds the field absent.
  EXPECT_EQ(write_record(sample),
            R"({"name":"a\"b","level":3,"note":null,"flag":true,"count":0,"tags":[]})");
  sample.tags = {"t"};
  EXPECT_EQ(write_record(sample, WriteOptions{.layout = Layout::pretty}),
            "{\n  \"name\": \"a\\\"b\",\n  \"level\": 3,\n  \"note\": null,\n  \"flag\": true,\n"
            "  \"count\": 0,\n  \"tags\": [\n    \"t\"\n  ]\n}");
  // Reading the output back and writing it again must give the same text, which also covers the
  // escaped quote in the name.
  auto back = read_record<Sample>(write_record(sample));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(write_record(*back), write_record(sample));
}

TEST(RecordWriter, value_fields_follow_the_writers_key_order) {
  auto read =
      read_record<Settings>(R"({"options":{"b":1,"a":{"d":2,"c":3}},"headers":{"y":"1","x":"2"}})");
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(write_record(*read),
            R"({"headers":{"x":"2","y":"1"},"options":{"b":1,"a":{"d":2,"c":3}}})");
  // Sorting reaches the nested object inside `options`. The headers come out alike both times
  // because the map is already in order.
  EXPECT_EQ(write_record(*read, WriteOptions{.keys = KeyOrder::sorted}),
            R"({"headers":{"x":"2","y":"1"},"options":{"a":{"c":3,"d":2},"b":1}})");
}

TEST(RecordText, text_map_keeps_the_later_of_a_repeated_key_and_wants_strings) {
  auto read = read_record<Settings>(R"({"headers":{"a":"1","a":"2"}})");
  ASSERT_TRUE(read.has_value());
  // A repeated key is refused for the fields of a record, but in a map the later entry replaces
  // the earlier one.
  EXPECT_EQ(read->headers.at("a"), "2");
  EXPECT_EQ(read_record<Settings>(R"({"headers":{"a":1}})").error().message,
            "invalid type: integer `1`, expected a string at line 1 column 17");
  EXPECT_EQ(read_record<Settings>(R"({"headers":[]})").error().message,
            "invalid type: sequence, expected a map at line 1 column 11");
}

TEST(RecordCodec, a_field_kind_of_its_own_gives_its_message_with_the_readers_position) {
  EXPECT_TRUE(read_record<Digest>(R"({"hash":"00ff"})").has_value());
  // The position is the closing quote: 8 characters up to the colon and 6 for the quoted text make
  // column 14. Upper-case digits are refused.
  EXPECT_EQ(read_record<Digest>(R"({"hash":"00FF"})").error().message,
            "hexadecimal text expected at line 1 column 14");
  EXPECT_EQ(read_record<Digest>(R"({"hash":1})").error().message,
            "invalid type: integer `1`, expected a hexadecimal string at line 1 column 9");
  EXPECT_EQ(read_record<Digest>(*parse(R"({"hash":"zz"})")).error().message,
            "hexadecimal text expected");
}

TEST(RecordMessages, found_floats_take_the_signed_exponent_where_the_record_asks) {
  // The column counts the input as written, 9 + 4 = 13, not the longer spelling in the message.
  EXPECT_EQ(read_record<SignedCounted>(std::string_view(R"({"count":1e16})")).error().message,
            "invalid type: floating point `1e+16`, expected u32 at line 1 column 13");
  EXPECT_EQ(read_record<SignedCounted>(*parse(R"({"count":1e20})")).error().message,
            "invalid type: floating point `1e+20`, expected u32");
  // A negative exponent looks the same in both forms. The float stands where a record is expected,
  // so SignedHolder's own setting applies.
  EXPECT_EQ(read_record<SignedHolder>(*parse(R"({"inner":1e-7})")).error().message,
            "invalid type: floating point `1e-7`, expected struct SignedCounted");
  // Nested reads inherit the form; once the read is over the default comes back.
  EXPECT_EQ(read_record<SignedHolder>(*parse(R"({"inner":{"count":2.5e30}})")).error().message,
            "invalid type: floating point `2.5e+30`, expected u32");
  // This read follows several with the signed form, so it would show a setting left behind by
  // them.
  EXPECT_EQ(read_record<UnsignedHolder>(*parse(R"({"count":1e16})")).error().message,
            "invalid type: floating point `1e16`, expected u32");
  // The inner record's flag holds for its own fields, even though the record around it does not
  // ask for it.
  EXPECT_EQ(
      read_record<UnsignedHolder>(*parse(R"({"count":1,"inner":{"count":1e16}})")).error().message,
      "invalid type: floating point `1e+16`, expected u32");
  EXPECT_EQ(read_record<UnsignedHolder>(std::string_view(R"({"count":1e16})")).error().message,
            "invalid type: floating point `1e16`, expected u32 at line 1 column 13");
}

TEST(RecordCodec, a_caller_can_report_one_sentence_of_its_own) {
  // The caller's sentence replaces the whole message, position included.
  auto read = or_sentence(read_record<Sample>("{"), "malformed sample");
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().message, "malformed sample");
  // A successful read passes through unchanged. Three elements are the fewest the array form of
  // Sample accepts.
  EXPECT_TRUE(or_sentence(read_record<Sample>(R"(["a",1,null])"), "malformed").has_value());
}

} // namespace
} // namespace kavro::json

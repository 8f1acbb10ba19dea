/*
 * Checks how a JSON array of numbers becomes a byte vector, along three paths: one named member
 * picked out of a document, a bare array under a TextReader, and a field of a record. The refusals
 * are compared word for word, including whether a position follows. The size tests also compare
 * capacity, so an implementation that lets the vector grow by itself would fail them even with the
 * right bytes.
 */
#include "core/json/byte_array.hpp"
#include "core/json/record.hpp"

#include <cstdint>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace kavro::json {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct Upload {
  std::string name;
  Bytes data;
  static constexpr auto json_record =
      record("struct Upload", field("name", &Upload::name), field("data", &Upload::data));
};

// An unexpected success yields an empty string, so error() is not called on a result that holds
// none.
std::string member_refusal(std::string_view text) {
  auto read = read_byte_array_member(text, "bytes");
  EXPECT_FALSE(read.has_value()) << text;
  return read ? std::string() : read.error().message;
}

TEST(ByteArray, member_is_read_straight_into_bytes) {
  auto read =
      read_byte_array_member(R"({"name":"x","bytes":[0, 1,255 ,  7 ],"z":{"a":[1]}})", "bytes");
  ASSERT_TRUE(read.has_value()) << read.error().message;
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ(**read, (Bytes{0, 1, 255, 7}));
  // A missing member is no error: the read succeeds and holds an empty optional. A document that
  // is not an object gets the same answer, while an empty array gives an engaged optional with no
  // bytes.
  EXPECT_EQ(read_byte_array_member(R"({"name":"x"})", "bytes")->has_value(), false);
  EXPECT_EQ(read_byte_array_member("[1]", "bytes")->has_value(), false);
  EXPECT_EQ(**read_byte_array_member(R"({"bytes":[]})", "bytes"), Bytes{});
}

TEST(ByteArray, repeated_member_takes_the_later_array) {
  EXPECT_EQ(**read_byte_array_member(R"({"bytes":[1,2],"bytes":[3]})", "bytes"), Bytes{3});
  // The 300 does not fit a byte, yet its refusal is dropped once a later array of the same name
  // reads well.
  EXPECT_EQ(**read_byte_array_member(R"({"bytes":[300],"bytes":[4]})", "bytes"), Bytes{4});
}

TEST(ByteArray, array_faults_carry_no_position_as_for_a_parsed_argument) {
  EXPECT_EQ(member_refusal(R"({"bytes":[1,256]})"), "invalid value: integer `256`, expected u8");
  EXPECT_EQ(member_refusal(R"({"bytes":[1000]})"), "invalid value: integer `1000`, expected u8");
  EXPECT_EQ(member_refusal(R"({"bytes":[1,-1]})"), "invalid value: integer `-1`, expected u8");
  // The spelling decides the type, not the value: 1e2 would fit as 100 but counts as floating
  // point.
  EXPECT_EQ(member_refusal(R"({"bytes":[1e2]})"),
            "invalid type: floating point `100.0`, expected u8");
  EXPECT_EQ(member_refusal(R"({"bytes":[1.0]})"),
            "invalid type: floating point `1.0`, expected u8");
  EXPECT_EQ(member_refusal(R"({"bytes":["a"]})"), "invalid type: string \"a\", expected u8");
  EXPECT_EQ(member_refusal(R"({"bytes":[[1]]})"), "invalid type: sequence, expected u8");
  EXPECT_EQ(member_refusal(R"({"bytes":null})"), "invalid type: null, expected a sequence");
  EXPECT_EQ(member_refusal(R"({"bytes":"AAEC"})"),
            "invalid type: string \"AAEC\", expected a sequence");
  EXPECT_EQ(member_refusal(R"({"bytes":-0})"),
            "invalid type: floating point `-0.0`, expected a sequence");
  EXPECT_EQ(member_refusal(R"({"bytes":{"a":[1]}})"), "invalid type: map, expected a sequence");
  // The first refused element is named; the rest of the document is still checked.
  EXPECT_EQ(member_refusal(R"({"bytes":[1,{"a":1},300],"z":1})"), "invalid type: map, expected u8");
  // A fault in the document outranks the refused element before it. Column 33 is the closing
  // brace, found where the "e" of "true" was due.
  EXPECT_EQ(member_refusal(R"({"bytes":[1,{"a":1},300],"z":tru})"),
            "expected ident at line 1 column 33");
}

TEST(ByteArray, document_faults_carry_positions) {
  // Columns count from 1 and point at the byte where the fault shows: here the closing bracket at
  // 15, after the comma at 14.
  EXPECT_EQ(member_refusal(R"({"bytes":[1,2,]})"), "trailing comma at line 1 column 15");
  EXPECT_EQ(member_refusal(R"({"bytes":[01]})"), "invalid number at line 1 column 12");
  EXPECT_EQ(member_refusal("{\"a\":\"\xff\",\"bytes\":[1]}"),
            "invalid unicode code point at line 1 column 8");
  EXPECT_EQ(member_refusal(R"({"a":1e400,"bytes":[1]})"),
            "number out of range at line 1 column 10");
  EXPECT_EQ(member_refusal(R"({"bytes":[1]} x)"), "trailing characters at line 1 column 15");
  // The object is one level and the 127 brackets bring the depth to 128, which is refused. The
  // prefix takes 5 columns, so the last opening bracket stands at 5 + 127 = 132.
  std::string deep = "{\"a\":" + std::string(127, '[') + std::string(127, ']') + "}";
  EXPECT_EQ(member_refusal(deep), "recursion limit exceeded at line 1 column 132");
}

TEST(ByteArray, large_array_fills_exactly_its_size) {
  std::string text = "{\"bytes\":[";
  Bytes expected;
  for (int i = 0; i < (1 << 20); ++i) {
    // Every seventh comma has spaces around it, so the count of elements cannot be worked out from
    // the text's length.
    if (i > 0)
      text += i % 7 == 0 ? " , " : ",";
    text += std::to_string(i % 256);
    expected.push_back(static_cast<std::uint8_t>(i % 256));
  }
  text += "]}";
  auto read = read_byte_array_member(text, "bytes");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(**read, expected);
  EXPECT_EQ((*read)->capacity(), expected.size());
}

TEST(ByteArray, room_is_exact_whatever_the_length_and_the_spacing) {
  // The commas are counted eight text bytes at a time: every remainder and alignment.
  for (const char* separator : {",", " , ", ",  "}) {
    std::string text = "[";
    Bytes expected;
    for (int count = 1; count <= 40; ++count) {
      if (count > 1)
        text += separator;
      // The values vary in width, which shifts the commas: counts 1, 2, 3 and 7 give 37, 74, 111
      // and 259 % 256 = 3.
      text += std::to_string(count * 37 % 256);
      expected.push_back(static_cast<std::uint8_t>(count * 37 % 256));
      // The closing bracket goes on a copy, so that text stays open for the next element.
      const std::string array = text + "]";
      TextReader reader(array);
      Bytes bytes;
      ASSERT_TRUE(read_byte_array(reader, bytes)) << text;
      EXPECT_EQ(bytes, expected) << text;
      EXPECT_EQ(bytes.capacity(), expected.size()) << text;
    }
  }
}

TEST(ByteArray, record_field_reads_bytes_from_text_and_values) {
  auto read = read_record<Upload>(R"({"name":"f","data":[1,2,3]})");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->data, (Bytes{1, 2, 3}));
  EXPECT_EQ(write_record(*read), R"({"name":"f","data":[1,2,3]})");
  // As a record field the same refusal does carry a position, here the last digit of 300. The bad
  // element is reported although "name" is missing too.
  EXPECT_EQ(read_record<Upload>(R"({"data":[1,2,300]})").error().message,
            "invalid value: integer `300`, expected u8 at line 1 column 16");
  EXPECT_EQ(read_record<Upload>(R"({"data":{}})").error().message,
            "invalid type: map, expected a sequence at line 1 column 8");
  // A parsed Value has no text positions left, so the message ends after the type.
  auto from_value = read_record<Upload>(Value::parse(R"({"name":"f","data":[9,256]})"));
  EXPECT_EQ(from_value.error().message, "invalid value: integer `256`, expected u8");
}

} // namespace
} // namespace kavro::json

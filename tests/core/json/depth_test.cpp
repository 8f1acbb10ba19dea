/*
 * Checks how deep JSON text may nest before reading refuses it, and where that limit does not
 * apply. Text built from repeated brackets goes to the value parser, the record reader or the
 * checking reader, and a refusal is compared by its exact message and column. Values skipped under
 * unknown keys and values already held in memory are shown to pass well beyond the limit.
 */
#include "core/json/reader.hpp"
#include "core/json/record.hpp"
#include "core/json/writer.hpp"

#include <gtest/gtest.h>
#include <string>

namespace kavro::json {
namespace {

std::string nested_arrays(int depth, std::string_view inner = "") {
  return std::string(static_cast<std::size_t>(depth), '[') + std::string(inner) +
         std::string(static_cast<std::size_t>(depth), ']');
}

struct Holder {
  Value v;
  int n = 0;
  static constexpr auto json_record =
      record("struct Holder", field("v", &Holder::v), optional_field("n", &Holder::n));
};

struct Chain {
  std::vector<std::vector<int>> lists;
  static constexpr auto json_record = record("struct Chain", field("lists", &Chain::lists));
};

TEST(Depth, reads_127_levels_and_refuses_the_128th) {
  EXPECT_TRUE(parse(nested_arrays(127)).has_value());
  // The column is that of the bracket opening the 128th level. In the object case below each
  // opening takes 5 characters, so the 128th brace stands at 127 * 5 + 1 = 636.
  EXPECT_EQ(parse(nested_arrays(128)).error().message,
            "recursion limit exceeded at line 1 column 128");
  std::string objects;
  for (int i = 0; i < 128; ++i)
    objects += "{\"a\":";
  EXPECT_EQ(parse(objects + "1" + std::string(128, '}')).error().message,
            "recursion limit exceeded at line 1 column 636");
  EXPECT_EQ(parse("[" + nested_arrays(127) + "]").error().message,
            "recursion limit exceeded at line 1 column 128");
}

TEST(Depth, record_levels_count_with_the_values_inside_them) {
  // The record's own brace uses one level, leaving 126 for the value. With 127 arrays the last
  // bracket is level 128, at column 5 + 127 = 132.
  EXPECT_TRUE(read_record<Holder>("{\"v\":" + nested_arrays(126) + "}").has_value());
  EXPECT_EQ(read_record<Holder>("{\"v\":" + nested_arrays(127) + "}").error().message,
            "recursion limit exceeded at line 1 column 132");
  // A record in array form costs a level too: 1 + 1 + 126 brackets make 128.
  EXPECT_EQ(read_record<Holder>(nested_arrays(1, "[" + nested_arrays(126) + "]")).error().message,
            "recursion limit exceeded at line 1 column 128");
  EXPECT_TRUE(read_record<Chain>(R"({"lists":[[1],[2,3]]})").has_value());
}

TEST(Depth, value_skipped_under_an_unknown_key_is_only_checked_for_syntax) {
  // As the peers do: a passed-over value takes no nesting budget, but it must be well-formed.
  std::string deep = "{\"unknown\":" + nested_arrays(5000) + ",\"v\":1}";
  auto read = read_record<Holder>(deep);
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(read->v, 1);
  std::string broken = "{\"unknown\":" + std::string(5000, '[') + "1,]";
  // The key part takes 11 characters and the brackets 5000, so the misplaced `]` after `1,` is
  // character 5014.
  EXPECT_EQ(read_record<Holder>(broken).error().message, "expected value at line 1 column 5014");
  EXPECT_EQ(read_record<Holder>("{\"unknown\":" + std::string(5000, '[')).error().message,
            "EOF while parsing a list at line 1 column 5011");
}

TEST(Depth, value_built_in_memory_is_written_and_read_as_a_value_without_limit) {
  Value deep = Value::array();
  Value* inner = &deep;
  for (int i = 1; i < 200; ++i) {
    // Only the innermost array grows, so `inner` stays valid: its parents get no more elements
    // once it has moved on. 199 rounds plus the outer array give 200 levels.
    inner->push_back(Value::array());
    inner = &(*inner)[0];
  }
  std::string text = write_compact(deep);
  EXPECT_EQ(text, nested_arrays(200));
  // Text that deep is refused; the value form has no nesting limit.
  EXPECT_EQ(parse(text).error().message, "recursion limit exceeded at line 1 column 128");
  Value holder = Value::object();
  holder["v"] = deep;
  auto read = read_record<Holder>(holder);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(write_compact(read->v), text);
}

TEST(Depth, checking_without_keeping_applies_the_same_limit) {
  std::string deepest = nested_arrays(127);
  TextReader ok(deepest);
  EXPECT_TRUE(ok.check_value().has_value());
  std::string beyond = nested_arrays(128);
  TextReader too_deep(beyond);
  EXPECT_EQ(too_deep.check_value().error().text(), "recursion limit exceeded at line 1 column 128");
}

} // namespace
} // namespace kavro::json

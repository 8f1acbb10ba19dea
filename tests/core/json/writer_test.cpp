/*
 * Checks the exact text of the compact, sorted and pretty writers, mostly on one shared sample
 * value. Reading is used only to build that sample and to confirm that written text parses back to
 * an equal document. The last test builds a value nested far too deep for a recursive writer and
 * checks the size of its output.
 */
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"

#include <gtest/gtest.h>
#include <string>

namespace kavro::json {
namespace {

// The keys are deliberately out of order at both levels, and `B` differs from `b` only in case, so
// document order and byte order give different texts.
Value sample() {
  auto value = parse(R"({"b":[1,{"z":null,"a":true}],"a":{},"c":[],"B":"x"})");
  EXPECT_TRUE(value.has_value());
  return *value;
}

TEST(Writer, compact_keeps_document_order) {
  EXPECT_EQ(write_compact(sample()), R"({"b":[1,{"z":null,"a":true}],"a":{},"c":[],"B":"x"})");
}

// Byte order puts `B` (0x42) before `a` (0x61); arrays keep their element order, though objects
// inside them are sorted.
TEST(Writer, compact_sorted_orders_keys_by_bytes_at_every_depth) {
  EXPECT_EQ(write_compact_sorted(sample()),
            R"({"B":"x","a":{},"b":[1,{"a":true,"z":null}],"c":[]})");
}

TEST(Writer, pretty_indents_two_blanks_and_keeps_empty_containers_closed) {
  EXPECT_EQ(write_pretty(sample()), "{\n"
                                    "  \"b\": [\n"
                                    "    1,\n"
                                    "    {\n"
                                    "      \"z\": null,\n"
                                    "      \"a\": true\n"
                                    "    }\n"
                                    "  ],\n"
                                    "  \"a\": {},\n"
                                    "  \"c\": [],\n"
                                    "  \"B\": \"x\"\n"
                                    "}");
  EXPECT_EQ(write_pretty(Value::array()), "[]");
  EXPECT_EQ(write_pretty(Value("x")), "\"x\"");
}

TEST(Writer, escapes_only_quote_backslash_and_control_characters) {
  std::string text = "\"\\\t\x01/\x7F\xE4\xB8\xAD\xE6\x96\x87\b\f\n\r\x1F";
  EXPECT_EQ(write_compact(Value(text)),
            "\"\\\"\\\\\\t\\u0001/\x7F\xE4\xB8\xAD\xE6\x96\x87\\b\\f\\n\\r\\u001f\"");
  Value keyed = Value::object();
  keyed["a\"b"] = 1;
  EXPECT_EQ(write_compact(keyed), R"({"a\"b":1})");
}

TEST(Writer, written_text_reads_back_to_the_same_value) {
  Value value = sample();
  // The length 8 is four single bytes plus the four-byte character.
  value["s"] = std::string("\x01\x1F\"\\\xF0\x9F\x98\x80", 8);
  value["f"] = -0.0;
  value["n"] = -7;
  for (const std::string& text : {write_compact(value), write_pretty(value)}) {
    auto back = parse(text);
    ASSERT_TRUE(back.has_value()) << text;
    // Texts are compared rather than values, because -0.0 equals 0.0 and a lost sign would go
    // unnoticed.
    EXPECT_EQ(write_compact(*back), write_compact(value));
  }
}

TEST(Writer, deeply_nested_value_is_written_without_recursion) {
  // Far deeper than any reader accepts; built and written in memory only.
  constexpr int depth = 200000;
  Value root = Value::array();
  // Points at the innermost array. Each container gets its one child only once and is not touched
  // again, so the pointer stays valid while going down.
  Value* inner = &root;
  for (int i = 1; i < depth; ++i) {
    inner->push_back(Value::object());
    inner = &(*inner)[0];
    (*inner)["k"] = Value::array();
    inner = &(*inner)["k"];
  }
  std::string text = write_compact(root);
  // Each of the 200000 arrays adds two brackets, and each of the 199999 objects between them adds
  // the six bytes of {"k":}, 1599994 in total.
  EXPECT_EQ(text.size(), static_cast<std::size_t>(depth) * 2 + (depth - 1) * 6);
  EXPECT_EQ(text.substr(0, 8), "[{\"k\":[{");
  // nlohmann destroys nested values iteratively.
}

} // namespace
} // namespace kavro::json

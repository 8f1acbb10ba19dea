/*
 * Runs JSON texts through `parse` and checks both what is refused and what is built from accepted
 * input. A table of faulty inputs fixes the complete error text, including line and column, so a
 * change in when the parser consumes a byte shows up as a changed position. The remaining tests
 * cover accepted grammar, escape decoding and repeated keys. Repeats depend on the mode passed to
 * `parse`: by default the later value wins, while `keep_all` retains every member for a later
 * reader to judge.
 */
#include "core/json/reader.hpp"

#include <gtest/gtest.h>
#include <string>
#include <string_view>

namespace kavro::json {
namespace {

struct SyntaxCase {
  // Built from a string literal, so the view ends at the first zero byte; an input containing a
  // raw NUL would need an explicit length.
  std::string_view input;
  // Compared in full, position included. In "[1,]" the bracket at byte 4 gives column 4. A line
  // feed that was consumed moves the place to column 0 of the next line, as for "a\nb" inside
  // quotes. Bad UTF-8 is placed at the closing quote, not at the bad byte: one quote, two bytes
  // and a quote give column 4.
  std::string_view message;
};

// Each fault with the message and the place the peers report for it: a byte that was consumed
// places the fault after it, a byte only looked at places it on that byte.
constexpr SyntaxCase syntax_cases[] = {
    {"", "EOF while parsing a value at line 1 column 0"},
    {"   ", "EOF while parsing a value at line 1 column 3"},
    {"x", "expected value at line 1 column 1"},
    {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
    {"NaN", "expected value at line 1 column 1"},
    {"+1", "expected value at line 1 column 1"},
    {"'a'", "expected value at line 1 column 1"},
    {"1 2", "trailing characters at line 1 column 3"},
    {"{} {}", "trailing characters at line 1 column 4"},
    {"[1,]", "trailing comma at line 1 column 4"},
    {"{\"a\":1,}", "trailing comma at line 1 column 8"},
    {"[,1]", "expected value at line 1 column 2"},
    {"{1:2}", "key must be a string at line 1 column 2"},
    {"{,}", "key must be a string at line 1 column 2"},
    {"{\"a\":1,2:3}", "key must be a string at line 1 column 8"},
    {"{\"a\" 1}", "expected `:` at line 1 column 6"},
    {"[1 2]", "expected `,` or `]` at line 1 column 4"},
    {"[1}", "expected `,` or `]` at line 1 column 3"},
    {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
    {"{\"a\":1]", "expected `,` or `}` at line 1 column 7"},
    {"[", "EOF while parsing a list at line 1 column 1"},
    {"[1", "EOF while parsing a list at line 1 column 2"},
    {"[1,", "EOF while parsing a value at line 1 column 3"},
    {"{", "EOF while parsing an object at line 1 column 1"},
    {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
    {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
    {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
    {"\"abc", "EOF while parsing a string at line 1 column 4"},
    {"\"a\x01\"",
     "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
    {"\"a\nb\"",
     "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
    {"\"\\x\"", "invalid escape at line 1 column 3"},
    {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
    {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
    {"\"\\", "EOF while parsing a string at line 1 column 2"},
    {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
    {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
    {"\"\\uD800\"", "unexpected end of hex escape at line 1 column 8"},
    {"\"\\uD800\\n\"", "unexpected end of hex escape at line 1 column 9"},
    {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
    {"\"\xC0\xAF\"", "invalid unicode code point at line 1 column 4"},         // overlong "/"
    {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 5"},     // raw surrogate
    {"\"\xF4\x90\x80\x80\"", "invalid unicode code point at line 1 column 6"}, // above U+10FFFF
    {"\"\xE4\xB8\"", "invalid unicode code point at line 1 column 4"},         // cut sequence
    {"tru", "EOF while parsing a value at line 1 column 3"},
    {"trux", "expected ident at line 1 column 4"},
    {"nul", "EOF while parsing a value at line 1 column 3"},
    {"fals3", "expected ident at line 1 column 5"},
    {"01", "invalid number at line 1 column 2"},
    {"-", "EOF while parsing a value at line 1 column 1"},
    {"-a", "invalid number at line 1 column 2"},
    {"1.", "EOF while parsing a value at line 1 column 2"},
    {"1.a", "invalid number at line 1 column 3"},
    {"1e", "EOF while parsing a value at line 1 column 2"},
    {"1ex", "invalid number at line 1 column 3"},
    {"1e+", "EOF while parsing a value at line 1 column 3"},
    {"1e400", "number out of range at line 1 column 5"},
    {"[-1.5e309]", "number out of range at line 1 column 9"},
    {"1e99999999999", "number out of range at line 1 column 12"},
    // Line feeds start new lines; the column counts bytes from the line's start.
    {"{\n  \"a\": x\n}", "expected value at line 2 column 8"},
    {"{\n  \"a\": tru\n}", "expected ident at line 3 column 0"},
    {"[\n1,\n2\n", "EOF while parsing a list at line 4 column 0"},
    {"{\"a\":\n\n  [1,\n   2,]}", "trailing comma at line 4 column 6"},
};

TEST(TextSyntax, reports_each_fault_with_the_peers_message_and_position) {
  for (const auto& [input, message] : syntax_cases) {
    auto parsed = parse(input);
    // An accepted input ends the whole loop, since there is no error to read; a wrong message
    // below is only recorded and the later cases still run.
    ASSERT_FALSE(parsed.has_value()) << input;
    EXPECT_EQ(parsed.error().message, message) << "input: " << input;
  }
}

// Only acceptance is checked, not the resulting values. The extreme numbers mark limits: thirty
// digits exceed any 64-bit integer yet are fine, and 1e-400 is too small for a double but
// accepted, whereas 1e400 is refused as out of range. A zero mantissa makes even a huge exponent
// harmless.
TEST(TextSyntax, accepts_the_grammar_and_white_space_around_the_document) {
  constexpr std::string_view accepted[] = {
      " \t\r\n{\"a\" : [ 1 , -2.5e-3 , true , false , null , \"x\\/\\u00e9\\uD83D\\uDE00\" ] } \n",
      "[]",
      "{}",
      "[[]]",
      "\"\"",
      "0",
      "-0",
      "0.5",
      "1E+2",
      "1e-2",
      "123456789012345678901234567890",
      "1e-400",
      "0e99999999999",
      "\"\xE4\xB8\xAD\xF0\x9F\x98\x80\"",
  };
  for (auto text : accepted)
    EXPECT_TRUE(parse(text).has_value()) << text;
}

TEST(TextSyntax, decodes_escapes_and_surrogate_pairs) {
  // The raw literal leaves the backslashes in place, so it is the parser and not the compiler that
  // decodes them.
  auto parsed = parse(R"(["\"\\\/\b\f\n\r\t", "\u00e9\u4e2d\uD83D\uDE00", "\u0000"])");
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
  EXPECT_EQ((*parsed)[0], "\"\\/\b\f\n\r\t");
  // The last four bytes are U+1F600, joined from its two halves: 0x10000 + (0xD83D - 0xD800) *
  // 0x400 + (0xDE00 - 0xDC00).
  EXPECT_EQ((*parsed)[1], "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80");
  // Compared as a `std::string` of length one, because a C string literal would end at the NUL and
  // look empty.
  EXPECT_EQ((*parsed)[2].get_ref<const std::string&>(), std::string(1, '\0'));
}

TEST(TextSyntax, repeated_key_keeps_the_later_value_at_the_first_place) {
  auto parsed = parse(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(parsed.has_value());
  // Dumping shows order as well as values: `a` takes the value 3 but stays ahead of `b`.
  EXPECT_EQ(parsed->dump(), R"({"a":3,"b":2})");
}

// Checks the same rule with forty distinct keys, repeating one from the middle and the very last
// one.
TEST(TextSyntax, repeated_key_in_a_large_object_keeps_the_later_value) {
  std::string text = "{";
  for (int i = 0; i < 40; ++i)
    text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  // The loop leaves a trailing comma, so the two repeated members can follow directly.
  text += "\"k7\":\"late\",\"k39\":null}";
  auto parsed = parse(text);
  ASSERT_TRUE(parsed.has_value());
  // Must come before the lookups: `operator[]` adds a missing key with a null value, which would
  // make the `k39` check pass by itself.
  EXPECT_EQ(parsed->size(), 40U);
  EXPECT_EQ((*parsed)["k7"], "late");
  // A repeated null replaces the earlier 39; it does not remove the member.
  EXPECT_TRUE((*parsed)["k39"].is_null());
}

TEST(TextSyntax, held_reading_keeps_every_repeated_member_in_order) {
  auto parsed = parse(R"({"a":1,"b":2,"a":3})", DuplicateKeys::keep_all);
  ASSERT_TRUE(parsed.has_value());
  std::string keys;
  // Walking the members is needed to see both entries for `a`, since a lookup by key yields a
  // single value.
  for (const auto& [key, value] : parsed->items())
    keys += key + "=" + value.dump() + ";";
  EXPECT_EQ(keys, "a=1;b=2;a=3;");
}

} // namespace
} // namespace kavro::json

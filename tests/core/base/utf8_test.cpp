/*
 * Checks the UTF-8 helpers at the byte patterns where decoders tend to differ: truncated,
 * overlong, surrogate and out-of-range sequences. The decoding, validation and trimming tests walk
 * local tables of inputs and expected results, and replaced() builds the expected runs of U+FFFD.
 * Lossy decoding and scalar counting have to agree on how many units an invalid sequence makes,
 * and the truncation tests rely on the same division into scalars. The tests are independent of
 * each other.
 */
#include "core/text/utf8.hpp"

#include <gtest/gtest.h>

namespace kavro::text {
namespace {

constexpr std::string_view kR = "\xEF\xBF\xBD"; // U+FFFD

// Gives one U+FFFD for each invalid subsequence expected, and an empty string when count is zero.
std::string replaced(int count) {
  std::string out;
  for (int i = 0; i < count; ++i)
    out += kR;
  return out;
}

TEST(Utf8, lossy_decoding_replaces_each_maximal_invalid_subsequence) {
  struct Case {
    std::string_view input;
    std::string expected;
  };
  // One replacement covers the longest prefix that could still have begun a valid sequence. F0 90
  // 80 is such a prefix and gives one, but ED allows only 80 to 9F next, so ED A0 80 falls apart
  // into three. Likewise F4 80 gives one and F4 BF gives two. Literals are split after an escape
  // when a letter such as "f" or "b" follows, because a hex escape would swallow it.
  const Case cases[] = {
      {"plain ascii", "plain ascii"},
      {"\xF0\x90\x80", replaced(1)},     // truncated 4-byte sequence
      {"\xED\xA0\x80", replaced(3)},     // surrogate U+D800
      {"\xC0\xAF", replaced(2)},         // overlong "/"
      {"\xE0\x80\x80", replaced(3)},     // overlong 3-byte
      {"\xF0\x80\x80\x80", replaced(4)}, // overlong 4-byte
      {"\xF4\x90\x80\x80", replaced(4)}, // above U+10FFFF
      {"\x80\xBF", replaced(2)},         // lone continuation bytes
      {"\xFF\xF5", replaced(2)},         // never valid anywhere
      {"\xE2\x82", replaced(1)},         // truncated at the end
      {"\xC2\x41", replaced(1) + "A"},   // broken by an ASCII byte, which is kept
      {"Hello \xF0\x90\x80World", "Hello " + replaced(1) + "World"},
      {"\xF5"
       "foo\xF5\x80"
       "bar",
       replaced(1) + "foo" + replaced(2) + "bar"},
      {"\xF1"
       "foo\xF1\x80"
       "bar\xF1\x80\x80"
       "baz",
       replaced(1) + "foo" + replaced(1) + "bar" + replaced(1) + "baz"},
      {"\xF4"
       "foo\xF4\x80"
       "bar\xF4\xBF"
       "baz",
       replaced(1) + "foo" + replaced(1) + "bar" + replaced(2) + "baz"},
      {"\xF0\x80\x80\x80"
       "foo\xF0\x90\x80\x80"
       "bar",
       replaced(4) + "foo\xF0\x90\x80\x80"
                     "bar"},
      {"\xED\xA0\x80"
       "foo\xED\xBF\xBF"
       "bar",
       replaced(3) + "foo" + replaced(3) + "bar"},
      {"Hello\xC0\x80 There\xE6\x83 Goodbye",
       "Hello" + replaced(2) + " There" + replaced(1) + " Goodbye"},
  };
  for (const Case& c : cases) {
    // PrintToString escapes the raw bytes, so that invalid input stays readable in the failure
    // text.
    SCOPED_TRACE(::testing::PrintToString(c.input));
    EXPECT_EQ(decode_utf8_lossy(c.input), c.expected);
  }
}

TEST(Utf8, validation_refuses_overlongs_surrogates_and_values_above_the_last_scalar) {
  struct Case {
    std::string_view input;
    bool valid;
  };
  // Most rows sit on either side of a limit: E0 A0 80 is the first valid three-byte form, and E0
  // 9F BF just below it is overlong. An empty text counts as valid.
  const Case cases[] = {
      {"", true},
      {"\x7F", true},
      {"\xC2\x80", true},
      {"\xE0\xA0\x80", true},      // U+0800, the first 3-byte scalar
      {"\xED\x9F\xBF", true},      // U+D7FF, just below the surrogates
      {"\xEE\x80\x80", true},      // U+E000, just above them
      {"\xF0\x90\x80\x80", true},  // U+10000
      {"\xF4\x8F\xBF\xBF", true},  // U+10FFFF
      {"\xC1\xBF", false},         // overlong U+007F
      {"\xE0\x9F\xBF", false},     // overlong U+07FF
      {"\xF0\x8F\xBF\xBF", false}, // overlong U+FFFF
      {"\xED\xA0\x80", false},     // U+D800
      {"\xED\xBF\xBF", false},     // U+DFFF
      {"\xF4\x90\x80\x80", false}, // U+110000
      {"\xE2\x82", false},
      {"a\x80", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.input));
    EXPECT_EQ(is_valid_utf8(c.input), c.valid);
  }
  // Two ASCII bytes and the three of U+20AC are valid, so the prefix ends at 5, before FF.
  EXPECT_EQ(valid_utf8_prefix_length("ab\xE2\x82\xAC\xFF"), 5u);
}

TEST(Utf8, append_utf8_writes_each_length_and_replaces_non_scalars) {
  // The same string is appended to throughout, so earlier output must be kept while sequences of
  // one, two, three and four bytes are added.
  std::string out;
  append_utf8(out, U'A');
  append_utf8(out, U'\u00E9');
  append_utf8(out, U'\u20AC');
  append_utf8(out, U'\U0001D11E');
  EXPECT_EQ(out, "A\xC3\xA9\xE2\x82\xAC\xF0\x9D\x84\x9E");
  out.clear();
  // A surrogate and a value above U+10FFFF have no encoding, so each becomes one U+FFFD.
  append_utf8(out, 0xD800);
  append_utf8(out, 0x110000);
  EXPECT_EQ(out, replaced(2));
}

TEST(Utf8, trim_removes_the_whole_white_space_property_and_nothing_else) {
  struct Case {
    std::string_view input;
    std::string_view expected;
  };
  // White space may take several bytes, so trimming has to work on whole scalars from both ends.
  // In " \xC2 a " the lone C2 forms no scalar with the blank after it, so trimming stops there and
  // that blank stays.
  const Case cases[] = {
      {"\xE3\x80\x80 abc\xC2\x85\n", "abc"}, // U+3000, U+0085
      {"\t\v\f\r\n abc", "abc"},
      {"\xC2\xA0x\xC2\xA0", "x"}, // no-break space
      {"\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8A"
       "x\xE2\x80\xA8\xE2\x80\xA9",
       "x"},
      {"\xE2\x80\xAF\xE2\x81\x9Fx y\xE3\x80\x80", "x y"}, // inner white space stays
      {"\xEF\xBB\xBF"
       "abc",
       "\xEF\xBB\xBF"
       "abc"}, // a byte-order mark is no white space
      {"\xE2\x80\x8B"
       "abc\xE2\x80\x8B",
       "\xE2\x80\x8B"
       "abc\xE2\x80\x8B"}, // zero width space
      {"\xE1\xA0\x8E"
       "a",
       "\xE1\xA0\x8E"
       "a"},                  // U+180E is not White_Space
      {" \xC2 a ", "\xC2 a"}, // an invalid byte stops trimming
      {" \xE3\x80\x80\n", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.input));
    EXPECT_EQ(trim(c.input), c.expected);
  }
  EXPECT_EQ(trim_start("  a  "), "a  ");
  EXPECT_EQ(trim_end("  a  "), "  a");
  EXPECT_TRUE(is_blank("\xE3\x80\x80\t"));
  EXPECT_FALSE(is_blank("\xE3\x80\x80."));
}

TEST(Utf8, counts_and_truncates_by_scalar_and_by_byte_without_splitting_a_scalar) {
  // The scalars take 1, 3, 4 and 1 bytes, so they end at byte offsets 1, 4, 8 and 9.
  const std::string_view text = "a\xE2\x82\xAC\xF0\x9D\x84\x9E"
                                "b"; // a € 𝄞 b
  EXPECT_EQ(scalar_count(text), 4u);
  EXPECT_EQ(scalar_count(""), 0u);
  EXPECT_EQ(scalar_count("\xED\xA0\x80"), 3u); // as many as lossy decoding gives

  EXPECT_EQ(truncate_to_scalars(text, 0), "");
  // The limit counts scalars here: two of them make four bytes. A limit beyond the end returns the
  // whole text.
  EXPECT_EQ(truncate_to_scalars(text, 2), "a\xE2\x82\xAC");
  EXPECT_EQ(truncate_to_scalars(text, 3), "a\xE2\x82\xAC\xF0\x9D\x84\x9E");
  EXPECT_EQ(truncate_to_scalars(text, 99), text);

  EXPECT_EQ(truncate_to_bytes(text, 0), "");
  EXPECT_EQ(truncate_to_bytes(text, 1), "a");
  EXPECT_EQ(truncate_to_bytes(text, 3), "a"); // "€" needs bytes 1 to 3
  EXPECT_EQ(truncate_to_bytes(text, 4), "a\xE2\x82\xAC");
  // Seven bytes would cut the four-byte scalar that ends at 8, so the result falls back to the
  // boundary at 4.
  EXPECT_EQ(truncate_to_bytes(text, 7), "a\xE2\x82\xAC");
  EXPECT_EQ(truncate_to_bytes(text, 8), "a\xE2\x82\xAC\xF0\x9D\x84\x9E");
  EXPECT_EQ(truncate_to_bytes(text, 99), text);
}

} // namespace
} // namespace kavro::text

#include "core/json/byte_array.hpp"
#include "core/json/plain_byte_array.hpp"

#include <cstdint>
#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

namespace kavro::json {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Elements of every length, in an order that moves the lengths about.
Bytes mixed_bytes(std::size_t count) {
  Bytes bytes(count);
  for (std::size_t i = 0; i < count; ++i)
    bytes[i] = static_cast<std::uint8_t>((i * 7 + i / 3) % 256);
  return bytes;
}

std::string plain_text(const Bytes& bytes) {
  std::string text = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0)
      text += ',';
    text += std::to_string(bytes[i]);
  }
  text += ']';
  return text;
}

// Enough elements that the text is read in pieces by several threads.
constexpr std::size_t kSplitCount = 1'500'000;

TEST(PlainByteArray, reads_the_front_ends_form_and_leaves_the_reader_after_it) {
  struct Case {
    std::string text;
    Bytes bytes;
  };
  const std::vector<Case> cases = {
      {"[0]", {0}},
      {"[255]", {255}},
      {"[1,22,133,0,9,10,99,100,200]", {1, 22, 133, 0, 9, 10, 99, 100, 200}},
      {"  [7,8]", {7, 8}},
  };
  for (const Case& c : cases) {
    const std::string text = c.text + ",\"next\"";
    TextReader reader(text);
    Bytes bytes{42};
    ASSERT_TRUE(read_plain_byte_array(reader, bytes)) << c.text;
    EXPECT_EQ(bytes, c.bytes) << c.text;
    EXPECT_EQ(reader.offset(), c.text.size()) << c.text;
  }
}

TEST(PlainByteArray, any_other_form_is_left_to_the_general_reader_untouched) {
  for (const std::string text :
       {"[]",        "[ 1]",   "[1 ]",    "[1, 2]", "[1,\n2]", "[01]",  "[00]",  "[256]",
        "[999]",     "[1000]", "[0255]",  "[-1]",   "[1.5]",   "[1e2]", "[2E1]", "[1,]",
        "[,1]",      "[1,,2]", "[\"1\"]", "[[1]]",  "[1,[2]]", "[1",    "[1,2",  "[1,2}",
        "{\"a\":1}", "1",      "",        "[1;2]",  "[1,2\"]"}) {
    TextReader reader(text);
    Bytes bytes{42};
    EXPECT_FALSE(read_plain_byte_array(reader, bytes)) << text;
    EXPECT_EQ(bytes, Bytes{42}) << text;
    EXPECT_EQ(reader.offset(), 0u) << text;
  }
}

TEST(PlainByteArray, takes_a_nesting_level_only_where_the_general_reader_would) {
  // The general reader refuses the 128th open level; the plain one must not accept it there.
  for (const std::size_t outer : {126, 127}) {
    const std::string deep = std::string(outer + 1, '[') + "1" + std::string(outer + 1, ']');
    TextReader reader(deep);
    for (std::size_t level = 0; level < outer; ++level)
      ASSERT_TRUE(reader.enter());
    Bytes bytes;
    EXPECT_EQ(read_plain_byte_array(reader, bytes), outer == 126);
    if (outer == 127) {
      auto general = read_byte_array(reader, bytes);
      ASSERT_FALSE(general);
      EXPECT_EQ(general.error().message, "recursion limit exceeded");
    }
  }
}

TEST(PlainByteArray, a_large_array_is_read_whole_in_pieces) {
  const Bytes expected = mixed_bytes(kSplitCount);
  const std::string text = plain_text(expected);
  TextReader reader(text);
  Bytes bytes;
  ASSERT_TRUE(read_plain_byte_array(reader, bytes));
  EXPECT_EQ(bytes, expected);
  EXPECT_EQ(bytes.capacity(), expected.size());
  EXPECT_EQ(reader.offset(), text.size());
}

TEST(PlainByteArray, a_fault_anywhere_in_a_large_array_goes_back_to_the_general_reader) {
  const Bytes content = mixed_bytes(kSplitCount);
  const std::string text = plain_text(content);
  // Faults at the ends and around every place where up to eight pieces meet; each is put in
  // front of the first element that starts there.
  std::vector<std::size_t> places = {0, text.size() - 6};
  for (std::size_t pieces = 2; pieces <= 8; ++pieces) {
    for (std::size_t i = 1; i < pieces; ++i) {
      const std::size_t split = (text.size() - 1) * i / pieces + 1;
      for (std::size_t near = split - 1; near <= split + 1; ++near)
        places.push_back(near);
    }
  }
  struct Fault {
    std::string bytes;
    std::string message; // the general reader's, empty when it reads the content
  };
  const std::vector<Fault> faults = {{" ", ""},
                                     {"9999", "invalid value: integer `9999"},
                                     {"0", "invalid number"},
                                     {",", "expected value"},
                                     {"x", "expected value"}};
  for (std::size_t n = 0; n < places.size(); ++n) {
    const std::size_t element = places[n] == 0 ? 1 : text.find(',', places[n]) + 1;
    // Every kind of fault at some places, two kinds at the others.
    const bool all_kinds = n % 8 == 0;
    for (std::size_t kind = 0; kind < (all_kinds ? faults.size() : 2); ++kind) {
      const Fault& fault = faults[kind];
      std::string broken = text;
      broken.insert(element, fault.bytes);
      TextReader reader(broken);
      Bytes bytes;
      ASSERT_FALSE(read_plain_byte_array(reader, bytes)) << element << " " << fault.bytes;
      EXPECT_EQ(reader.offset(), 0u);
      EXPECT_TRUE(bytes.empty());
      if (!all_kinds)
        continue;
      // The general reader then reads it as it always did.
      auto general = read_byte_array(reader, bytes);
      if (fault.message.empty()) {
        ASSERT_TRUE(general) << element;
        EXPECT_EQ(bytes, content);
      } else {
        ASSERT_FALSE(general) << element << " " << fault.bytes;
        EXPECT_NE(general.error().message.find(fault.message), std::string::npos)
            << element << " " << general.error().message;
      }
    }
  }
}

TEST(PlainByteArray, the_closing_bracket_may_stand_anywhere_among_the_pieces) {
  // The text after the array moves its end over the places where the pieces of the whole rest
  // of the text meet (half way for an even number of pieces).
  const Bytes expected = mixed_bytes(kSplitCount / 2);
  const std::string array = plain_text(expected);
  const std::size_t body = array.size() - 2;
  for (std::size_t after = body - 6; after <= body + 6; ++after) {
    const std::string text = array + std::string(after, ' ');
    TextReader reader(text);
    Bytes bytes;
    ASSERT_TRUE(read_plain_byte_array(reader, bytes)) << after;
    EXPECT_EQ(bytes, expected) << after;
    EXPECT_EQ(reader.offset(), array.size());
  }
}

TEST(PlainByteArray, the_member_and_codec_readers_take_the_plain_form_and_the_general_one) {
  const Bytes content = mixed_bytes(kSplitCount);
  const std::string plain = plain_text(content);
  std::string spaced = plain;
  spaced.replace(spaced.find(',', spaced.size() / 2), 1, " , ");
  for (const std::string* array : {&plain, &std::as_const(spaced)}) {
    auto member = read_byte_array_member(R"({"a":1,"bytes":)" + *array + R"(,"z":[1]})", "bytes");
    ASSERT_TRUE(member) << member.error().message;
    EXPECT_EQ(**member, content);
    TextReader reader(*array);
    Bytes bytes;
    ASSERT_TRUE(read_byte_array(reader, bytes));
    EXPECT_EQ(bytes, content);
  }
  // A fault after a plain array is still found, with its position.
  auto refused = read_byte_array_member(R"({"bytes":[1,2],"z":tru})", "bytes");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "expected ident at line 1 column 23");
}

} // namespace
} // namespace kavro::json

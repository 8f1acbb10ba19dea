/*
 * Checks how a JSON pointer is followed through a parsed document, and that a path which does not
 * fit the document ends in a null pointer instead of an error. A table of documents and pointers
 * runs through one helper that turns the outcome into text. The single-step lookup is tested apart
 * because it treats array indexes more loosely.
 */
#include "core/json/pointer.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"

#include <gtest/gtest.h>
#include <optional>
#include <string>

namespace kavro::json {
namespace {

// What the pointer finds, written compactly, or "nothing".
std::string found(std::string_view document, std::string_view pointer) {
  auto value = parse(document);
  EXPECT_TRUE(value) << document;
  if (!value)
    return "<unreadable>";
  const Value* at = find_pointer(*value, pointer);
  // A null pointer becomes "nothing", which stays distinct from a JSON null that was found,
  // written as `null`. The text is made here because `at` points into the local document.
  return at == nullptr ? "nothing" : write_compact(*at);
}

TEST(Pointer, steps_into_members_and_elements_and_finds_nothing_where_the_shape_differs) {
  struct Case {
    std::string_view document;
    std::string_view pointer;
    std::string_view expected;
  };
  // The empty pointer gives the whole document, while "/" asks for the member with an empty key.
  // `~1` stands for a slash and `~0` for a tilde. "/01" fails on an array but works on an object,
  // where it is just a key.
  const Case cases[] = {
      {R"({"a":[{"b":"x"}]})", "/a/0/b", R"("x")"},
      {R"({"a":1})", "", R"({"a":1})"},
      {R"({"a/b":1,"m~n":2})", "/a~1b", "1"},
      {R"({"a/b":1,"m~n":2})", "/m~0n", "2"},
      {R"({"":3})", "/", "3"},
      {R"([10,11,12])", "/2", "12"},
      // Shapes a peer may send instead of the one asked for.
      {"[]", "/choices/0/message/content", "nothing"},
      {R"({"choices":"x"})", "/choices/0/message/content", "nothing"},
      {R"({"choices":[{"message":[1,2]}]})", "/choices/0/message/content", "nothing"},
      {R"({"choices":[[{"message":1}]]})", "/choices/0/message", "nothing"},
      {"null", "/a", "nothing"},
      {R"("text")", "/0", "nothing"},
      {"[[1]]", "/0/0/0", "nothing"},
      // Array indexes: digits only, no leading zero, no sign, in range, no overflow.
      {"[10,11]", "/2", "nothing"},
      {"[10,11]", "/01", "nothing"},
      {"[10,11]", "/-", "nothing"},
      {"[10,11]", "/+1", "nothing"},
      {"[10,11]", "/1e0", "nothing"},
      {"[10,11]", "/99999999999999999999999999", "nothing"},
      {R"({"01":5})", "/01", "5"},
      // Not a pointer at all.
      {R"({"a":1})", "a", "nothing"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(found(c.document, c.pointer), c.expected) << c.document << " at " << c.pointer;
}

TEST(Pointer, a_single_step_takes_leading_zeros_as_an_index) {
  auto value = parse(R"([5,6])");
  ASSERT_TRUE(value);
  // Addresses are compared, so the step must return the element inside the document and not a
  // copy. A null input gives null, which lets steps be chained.
  EXPECT_EQ(find_step(&*value, "01"), &(*value)[1]);
  EXPECT_EQ(find_step(&*value, "2"), nullptr);
  EXPECT_EQ(find_step(nullptr, "0"), nullptr);
}

} // namespace
} // namespace kavro::json

/*
 * Checks that Uuid reads the usual text forms into one value, writes them back in lower case and
 * explains why a text is refused. Parsing and printing are tested against each other through
 * kCanonical, and random values through a round trip. The refusal texts are compared word for
 * word, so changing the wording or the order of the checks in Uuid::parse breaks these tests.
 */
#include "core/uuid.hpp"

#include <cctype>
#include <gtest/gtest.h>
#include <unordered_set>

namespace kavro {
namespace {

constexpr std::string_view kCanonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";

TEST(Uuid, accepts_every_usual_text_form_in_either_case) {
  const std::string_view forms[] = {
      "67e55044-10b1-426f-9247-bb680e5fe0c8",   "67E55044-10B1-426F-9247-BB680E5FE0C8",
      "67e5504410b1426f9247bb680e5fe0c8",       "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
      "{67E55044-10B1-426F-9247-BB680E5FE0C8}", "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
  };
  for (std::string_view form : forms) {
    SCOPED_TRACE(form);
    const auto uuid = Uuid::parse(form);
    // Ends the test on a refusal, since the result is dereferenced below.
    ASSERT_TRUE(uuid.has_value()) << uuid.error().message;
    EXPECT_EQ(uuid->to_string(), kCanonical);
  }
  EXPECT_EQ(Uuid::parse(kCanonical)->to_simple_string(), "67e5504410b1426f9247bb680e5fe0c8");
}

TEST(Uuid, refusals_name_the_first_fault) {
  const std::string_view kChar =
      "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], ";
  struct Case {
    std::string_view input;
    std::string expected;
  };
  // Character faults come before length faults: "!" is reported as a character, not as a text of
  // length 1. Character positions count from 1, so the "%" after 15 digits is at 16, while groups
  // count from 0, so the short "BBF" is group 3. An opening brace without its closing one is
  // itself the bad character, and braces around 32 plain digits are refused for having a single
  // group.
  const Case cases[] = {
      {"", "invalid length: expected length 32 for simple format, found 0"},
      {"67e5504410b1426f9247bb680e5fe0c", "invalid length: expected length 32 for simple format, "
                                          "found 31"},
      {"!", std::string(kChar) + "found `!` at 1"},
      {"67e5504410b1426%9247bb680e5fe0c8", std::string(kChar) + "found `%` at 16"},
      {"F9168C5E-CEB2-4faa-BGBF-329BF39FA1E4", std::string(kChar) + "found `G` at 21"},
      {"{F9168C5E-CEB2-4faa9B6BFF329BF39FA1E41", std::string(kChar) + "found `{` at 1"},
      {"\xC3\xA9", std::string(kChar) + "found `\xC3\xA9` at 1"},
      {"URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8", std::string(kChar) + "found `U` at 1"},
      {"F9168C5E-CEB2F4faaFB6BFF329BF39FA1E4", "invalid group count: expected 5, found 2"},
      {"F9168C5E-CEB2-4faa", "invalid group count: expected 5, found 3"},
      {"{F9168C5E-CEB2-4faa9B6BFF329BF39FA1E41}", "invalid group count: expected 5, found 3"},
      {"{00000000000000000000000000000000}", "invalid group count: expected 5, found 1"},
      {"F9168C5E-CEB2-4faa-BBF-329BF39FA1E4", "invalid group length in group 3: expected 4, "
                                              "found 3"},
      {"F9168C5E-CEB-24fa-eB6BFF32-BF39FA1E4", "invalid group length in group 1: expected 4, "
                                               "found 3"},
      {"F9168C5E-CEB2-4faa-B6BF-329BF39FA1E45", "invalid group length in group 4: expected 12, "
                                                "found 13"},
      {"67e55044-10b1-426f-9247-bb680e5fe0c8 ", std::string(kChar) + "found ` ` at 37"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.input));
    const auto uuid = Uuid::parse(c.input);
    ASSERT_FALSE(uuid.has_value());
    EXPECT_EQ(uuid.error().message, c.expected);
  }
}

TEST(Uuid, new_v4_is_random_with_version_and_variant_bits_set) {
  const Uuid first = Uuid::new_v4();
  const Uuid second = Uuid::new_v4();
  // Two random values could be equal in theory, but the chance is negligible.
  EXPECT_NE(first, second);
  EXPECT_EQ(first.version(), 4);
  // The top two bits of byte 8 must be 10, so the fourth group starts with 8, 9, a or b.
  EXPECT_EQ(first.bytes()[8] & 0xC0, 0x80);
  EXPECT_FALSE(first.is_nil());

  const std::string text = first.to_string();
  ASSERT_EQ(text.size(), 36u);
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Hyphens follow the groups of 8, 4, 4 and 4 digits, which puts them at these indexes.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(text[i], '-');
    } else {
      // The cast matters because isxdigit is undefined for a negative char.
      EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(text[i])) && !std::isupper(text[i]));
    }
  }
  // Index 14 is the first digit of the third group, which holds the version.
  EXPECT_EQ(text[14], '4');
  EXPECT_EQ(Uuid::parse(text).value(), first);
}

TEST(Uuid, nil_is_all_zero_and_uuids_serve_as_hash_keys) {
  EXPECT_TRUE(Uuid().is_nil());
  EXPECT_TRUE(Uuid::parse("00000000-0000-0000-0000-000000000000")->is_nil());
  EXPECT_FALSE(Uuid::parse(kCanonical)->is_nil());
  EXPECT_EQ(Uuid().to_string(), "00000000-0000-0000-0000-000000000000");

  std::unordered_set<Uuid> seen{Uuid::parse(kCanonical).value()};
  // Braces and upper case must not matter: equal values have to hash alike and compare equal.
  EXPECT_TRUE(seen.contains(Uuid::parse("{67E55044-10B1-426F-9247-BB680E5FE0C8}").value()));
  EXPECT_FALSE(seen.contains(Uuid()));
}

} // namespace
} // namespace kavro

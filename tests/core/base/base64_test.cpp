/*
 * Checks the Base64 encoder and decoder against each other. Fixed pairs run in both directions,
 * all 256 byte values make a round trip, and malformed texts must be refused with the right
 * reason. The decoder is held strictly to what the encoder writes.
 */
#include "core/text/base64.hpp"

#include <gtest/gtest.h>

namespace kavro::text {
namespace {

std::string as_text(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

TEST(Base64, encodes_and_decodes_the_standard_vectors) {
  const std::pair<std::string_view, std::string_view> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : vectors) {
    SCOPED_TRACE(plain);
    EXPECT_EQ(encode_base64(plain), encoded);
    const auto decoded = decode_base64(encoded);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
    EXPECT_EQ(as_text(*decoded), plain);
  }
}

// 256 bytes are 85 groups of three and one byte over, so the round trip also ends in padding.
TEST(Base64, round_trips_every_byte_value_with_the_plus_and_slash_alphabet) {
  std::vector<std::uint8_t> all;
  for (int i = 0; i < 256; ++i)
    all.push_back(static_cast<std::uint8_t>(i));
  const std::string encoded = encode_base64(all);
  EXPECT_NE(encoded.find('+'), std::string::npos);
  EXPECT_NE(encoded.find('/'), std::string::npos);
  EXPECT_EQ(decode_base64(encoded).value(), all);
  // The bits 111110 111111 1111 give the indexes 62 and 63, then 60 once two zero bits are added:
  // "+", "/" and "8".
  EXPECT_EQ(encode_base64(std::vector<std::uint8_t>{0xFB, 0xFF}), "+/8=");
}

// The length is judged before the characters: "Zm9v\n" has five characters and fails for its
// length, while "Zm\n9" has four and fails for its line break.
TEST(Base64, refuses_every_text_the_encoder_would_not_write) {
  struct Case {
    std::string_view input;
    std::string_view reason;
  };
  const Case cases[] = {
      {"Zg", kBase64InvalidLength}, // padding missing
      {"Zg=", kBase64InvalidLength},
      {"Zm9vYg", kBase64InvalidLength},
      {"Zm9v\n", kBase64InvalidLength},
      {"Zm\n9", kBase64InvalidCharacter}, // line break
      {"Zm9 ", kBase64InvalidCharacter},  // blank
      {"Zm9v\r\nZm9vYg", kBase64InvalidCharacter},
      {"Zm-v", kBase64InvalidCharacter}, // URL-safe alphabet
      {"Zm_v", kBase64InvalidCharacter},
      {"Zh==", kBase64NonZeroTrailingBits}, // "h" leaves a 1 in the unused bits
      {"Zm9=", kBase64NonZeroTrailingBits},
      {"Zg=a", kBase64InvalidPadding},
      {"Zg==Zg==", kBase64InvalidPadding}, // padding inside the text
      {"Z===", kBase64InvalidPadding},
      {"====", kBase64InvalidPadding},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.input));
    const auto decoded = decode_base64(c.input);
    ASSERT_FALSE(decoded.has_value());
    // Only the start is compared, so the message may add details after the reason.
    EXPECT_TRUE(decoded.error().message.starts_with(c.reason)) << decoded.error().message;
  }
}

} // namespace
} // namespace kavro::text

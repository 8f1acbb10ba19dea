#pragma once

// Standard Base64 (RFC 4648 alphabet with "+" and "/", "=" padding) in its strict form: the
// decoder takes only what the encoder writes, so a stored blob has exactly one text.

#include "core/result.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::text {

// Reasons a decode fails; callers that must show their own text replace them.
inline constexpr std::string_view kBase64InvalidLength =
    "invalid Base64 length: not a multiple of 4";
inline constexpr std::string_view kBase64InvalidCharacter = "invalid Base64 character";
inline constexpr std::string_view kBase64InvalidPadding = "invalid Base64 padding";
inline constexpr std::string_view kBase64NonZeroTrailingBits =
    "invalid Base64 ending: the bits after the last byte are not zero";

std::string encode_base64(std::span<const std::uint8_t> bytes);
std::string encode_base64(std::string_view bytes);

// Refuses white space and line breaks, characters outside the alphabet, missing or misplaced
// padding, and a last character whose unused bits are not zero.
Result<std::vector<std::uint8_t>> decode_base64(std::string_view text);

} // namespace kavro::text

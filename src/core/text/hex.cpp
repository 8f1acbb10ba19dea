/*
 * Writes bytes as two lower-case digits each, high half first, and reads single digits of either
 * case.
 */
#include "core/text/hex.hpp"

namespace kavro::text {

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t byte : bytes) {
    // 0x3C gives "3" from the upper four bits, then "c" from the lower four.
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 0x0F]);
  }
  return out;
}

std::string to_hex(std::string_view bytes) {
  return to_hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Compares ranges directly, so the result does not depend on the locale; letters start at 10,
// which makes "b" and "B" both 11.
std::optional<std::uint8_t> hex_digit_value(char digit) {
  if (digit >= '0' && digit <= '9')
    return static_cast<std::uint8_t>(digit - '0');
  if (digit >= 'a' && digit <= 'f')
    return static_cast<std::uint8_t>(digit - 'a' + 10);
  if (digit >= 'A' && digit <= 'F')
    return static_cast<std::uint8_t>(digit - 'A' + 10);
  return std::nullopt;
}

} // namespace kavro::text

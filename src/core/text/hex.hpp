#pragma once

// Lower-case hexadecimal text of bytes, as digests and identifiers are written.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kavro::text {

std::string to_hex(std::span<const std::uint8_t> bytes);
std::string to_hex(std::string_view bytes);

// The value of one hexadecimal digit of either case, or none.
std::optional<std::uint8_t> hex_digit_value(char digit);

} // namespace kavro::text

#pragma once

// Unsigned decimal numbers as peers write them in headers and tool output: digits only, one
// leading "+" allowed, no blanks, no overflow.

#include <cstdint>
#include <optional>
#include <string_view>

namespace kavro::text {

std::optional<std::uint64_t> parse_decimal_u64(std::string_view text);

} // namespace kavro::text

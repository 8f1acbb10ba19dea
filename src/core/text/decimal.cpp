/*
 * Reads an unsigned number digit by digit and yields nothing for bad or overflowing input.
 */
#include "core/text/decimal.hpp"

#include <limits>

namespace kavro::text {

std::optional<std::uint64_t> parse_decimal_u64(std::string_view text) {
  if (text.starts_with('+'))
    text.remove_prefix(1);
  // Checked after the sign is removed, so a lone "+" is refused too.
  if (text.empty())
    return std::nullopt;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9')
      return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, because unsigned overflow would wrap unnoticed: after
    // 1844674407370955161 a 5 still fits and a 6 does not.
    if (value > (kMax - digit) / 10)
      return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

} // namespace kavro::text

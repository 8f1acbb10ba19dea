#pragma once

// The screen size a phone's window manager reports ("Physical size: 1080x2400", possibly
// followed by an "Override size: ..." line): the first line that carries two non-zero sizes.

#include <cstdint>
#include <optional>
#include <string_view>

namespace kavro::device {

struct ScreenSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const ScreenSize&, const ScreenSize&) = default;
};

// Per line: the part after the first ':', split at the first lower-case 'x'; both halves
// trimmed and read as unsigned 32-bit decimals (an optional '+'); the first line where both are
// above zero wins.
std::optional<ScreenSize> parse_wm_size(std::string_view text);

// An unsigned 32-bit decimal: an optional '+', then one or more ASCII digits, no overflow.
std::optional<std::uint32_t> parse_decimal_u32(std::string_view text);

} // namespace kavro::device

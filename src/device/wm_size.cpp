/*
 * Reads a screen size from text line by line, with a range-checked decimal reader that other
 * parsers share.
 */
#include "device/wm_size.hpp"

#include "core/text/decimal.hpp"
#include "core/text/output_text.hpp"
#include "core/text/utf8.hpp"

#include <limits>

namespace kavro::device {

std::optional<std::uint32_t> parse_decimal_u32(std::string_view text) {
  const auto value = text::parse_decimal_u64(text);
  if (!value || *value > std::numeric_limits<std::uint32_t>::max())
    return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

std::optional<ScreenSize> parse_wm_size(std::string_view text) {
  for (std::string_view line : text::output_lines(text)) {
    // "Physical size: 1080x2400" becomes "1080x2400"; a line without a colon is used whole.
    if (const auto colon = line.find(':'); colon != std::string_view::npos)
      line = line.substr(colon + 1);
    line = text::trim(line);
    const auto x = line.find('x');
    if (x == std::string_view::npos)
      continue;
    const auto width = parse_decimal_u32(text::trim(line.substr(0, x)));
    const auto height = parse_decimal_u32(text::trim(line.substr(x + 1)));
    // A line such as "0x0", or an 'x' between words, fails here and the next line is tried.
    if (width && height && *width > 0 && *height > 0)
      return ScreenSize{*width, *height};
  }
  return std::nullopt;
}

} // namespace kavro::device

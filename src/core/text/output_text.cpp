/*
 * Splits text into lines or tokens without copying: the views point into the caller's text, which
 * must outlive them. Empty text yields an empty list in both cases.
 */
#include "core/text/output_text.hpp"

#include "core/text/utf8.hpp"

namespace kavro::text {

std::vector<std::string_view> output_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    // Without a line feed `end` is `npos`, and `substr` then takes all that is left.
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // A carriage return is part of the break only before a line feed; at the end of an unbroken
    // last line it stays.
    if (end != std::string_view::npos && line.ends_with('\r'))
      line.remove_suffix(1);
    lines.push_back(line);
  }
  return lines;
}

std::vector<std::string_view> output_tokens(std::string_view text) {
  std::vector<std::string_view> tokens;
  std::size_t start = std::string_view::npos;
  std::size_t position = 0;
  while (position < text.size()) {
    const auto decoded = decode_scalar(text, position);
    // Invalid bytes count as token text, so they never separate tokens.
    const bool blank = decoded.valid && is_white_space(decoded.scalar);
    if (blank && start != std::string_view::npos) {
      tokens.push_back(text.substr(start, position - start));
      start = std::string_view::npos;
    } else if (!blank && start == std::string_view::npos) {
      start = position;
    }
    position += decoded.length;
  }
  // A token that runs to the end of the text has no blank after it to close it.
  if (start != std::string_view::npos)
    tokens.push_back(text.substr(start));
  return tokens;
}

} // namespace kavro::text

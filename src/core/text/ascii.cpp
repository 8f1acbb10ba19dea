/*
 * Lowers letters by comparing bytes, independent of the locale, so UTF-8 sequences pass through
 * unchanged.
 */
#include "core/text/ascii.hpp"

namespace kavro {

std::string ascii_lowered(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered;
}

} // namespace kavro

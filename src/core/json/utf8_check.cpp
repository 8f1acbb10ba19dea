/*
 * Walks the text once from front to back, skipping runs of pure ASCII eight bytes at a time and
 * judging each other sequence by its lead byte, a range for its second byte and the plain
 * continuation test for the rest. The first bad sequence ends the walk with false; empty text is
 * valid.
 */
#include "core/json/utf8_check.hpp"

#include <cstdint>
#include <cstring>

namespace kavro::json {
namespace {

bool is_continuation(unsigned char byte) {
  return (byte & 0xC0) == 0x80;
}

} // namespace

bool is_valid_utf8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t size = text.size();
  std::size_t at = 0;
  while (at < size) {
    if (size - at >= 8) {
      std::uint64_t chunk = 0;
      // Copied because the position need not be aligned for a 64-bit load; the mask is the same in
      // each byte, so byte order does not matter.
      std::memcpy(&chunk, bytes + at, 8);
      if ((chunk & 0x8080808080808080ULL) == 0) {
        at += 8;
        continue;
      }
    }
    unsigned char lead = bytes[at];
    if (lead < 0x80) {
      ++at;
      continue;
    }
    std::size_t length = 0;
    unsigned char second_low = 0x80;
    unsigned char second_high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0)
        second_low = 0xA0; // overlong
      if (lead == 0xED)
        second_high = 0x9F; // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0)
        second_low = 0x90; // overlong
      if (lead == 0xF4)
        second_high = 0x8F; // above U+10FFFF
    } else {
      return false;
    }
    if (size - at < length)
      return false;
    if (bytes[at + 1] < second_low || bytes[at + 1] > second_high)
      return false;
    for (std::size_t i = 2; i < length; ++i) {
      if (!is_continuation(bytes[at + i]))
        return false;
    }
    at += length;
  }
  return true;
}

} // namespace kavro::json

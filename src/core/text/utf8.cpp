/*
 * Decodes, checks, trims and cuts UTF-8. `decode_scalar` holds the rules for valid sequences, and
 * the functions that walk forward repeat it, moving on by the length it reports, so they agree on
 * where a scalar or an invalid stretch ends. Trimming from the end and cutting by bytes work on
 * the raw bytes instead, since they would otherwise have to decode from the start.
 */
#include "core/text/utf8.hpp"

#include <array>
#include <cstdint>

namespace kavro::text {
namespace {

// Bytes after the lead have the form 10xxxxxx.
bool is_continuation(std::uint8_t byte) {
  return (byte & 0xC0) == 0x80;
}

// The range the second byte of a sequence must lie in; it is where overlongs, surrogates and
// values above U+10FFFF are excluded, so the later bytes need only be continuation bytes.
struct SecondByteRange {
  std::uint8_t low;
  std::uint8_t high;
};

SecondByteRange second_byte_range(std::uint8_t lead) {
  // After E0 a byte below A0, and after F0 one below 90, would be an overlong form. After ED a
  // byte above 9F would give a surrogate, and after F4 one above 8F would pass U+10FFFF.
  switch (lead) {
  case 0xE0:
    return {0xA0, 0xBF};
  case 0xED:
    return {0x80, 0x9F};
  case 0xF0:
    return {0x90, 0xBF};
  case 0xF4:
    return {0x80, 0x8F};
  default:
    return {0x80, 0xBF};
  }
}

// Length of the sequence a lead byte starts; 0 for bytes that can never start one.
std::size_t sequence_length(std::uint8_t lead) {
  if (lead < 0x80)
    return 1;
  // C0 and C1 are left out because they could only start overlong forms of ASCII.
  if (lead >= 0xC2 && lead <= 0xDF)
    return 2;
  if (lead >= 0xE0 && lead <= 0xEF)
    return 3;
  // F5 and above would start values beyond U+10FFFF.
  if (lead >= 0xF0 && lead <= 0xF4)
    return 4;
  return 0;
}

// The White_Space scalars outside ASCII, as UTF-8, for trimming from the end without decoding
// backwards.
constexpr std::array<std::string_view, 19> kNonAsciiWhiteSpace = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
    "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

bool is_ascii_white_space(char byte) {
  // The range from tab to carriage return also takes in line feed, vertical tab and form feed.
  return (byte >= '\t' && byte <= '\r') || byte == ' ';
}

} // namespace

DecodedScalar decode_scalar(std::string_view bytes, std::size_t position) {
  const auto lead = static_cast<std::uint8_t>(bytes[position]);
  const std::size_t length = sequence_length(lead);
  if (length == 1)
    return {lead, 1, true};
  if (length == 0)
    return {kReplacementCharacter, 1, false};

  // Drops the length marker of the lead byte: for three bytes the mask is 0xFF >> 4 = 0x0F, so E2
  // leaves 2.
  char32_t scalar = lead & (0xFF >> (length + 1));
  const SecondByteRange range = second_byte_range(lead);
  for (std::size_t i = 1; i < length; ++i) {
    // The text ends inside the sequence; the `i` bytes that did fit form one invalid stretch.
    if (position + i >= bytes.size())
      return {kReplacementCharacter, i, false};
    const auto byte = static_cast<std::uint8_t>(bytes[position + i]);
    const bool fits = i == 1 ? (byte >= range.low && byte <= range.high) : is_continuation(byte);
    // The byte that does not fit is not consumed. E2 82 41 reports an invalid length of 2, and the
    // next call reads 41 as "A".
    if (!fits)
      return {kReplacementCharacter, i, false};
    // Each later byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC, the euro sign.
    scalar = (scalar << 6) | (byte & 0x3F);
  }
  return {scalar, length, true};
}

void append_utf8(std::string& out, char32_t scalar) {
  // Replacing the value before the length is chosen means that what gets appended is always valid
  // UTF-8.
  if ((scalar >= 0xD800 && scalar <= 0xDFFF) || scalar > 0x10FFFF)
    scalar = kReplacementCharacter;
  if (scalar < 0x80) {
    out.push_back(static_cast<char>(scalar));
  } else if (scalar < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (scalar >> 6)));
    out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
  } else if (scalar < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (scalar >> 12)));
    out.push_back(static_cast<char>(0x80 | ((scalar >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (scalar >> 18)));
    out.push_back(static_cast<char>(0x80 | ((scalar >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((scalar >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
  }
}

// Stops at the start of the first invalid sequence, so a scalar cut off at the end of the input is
// left out of the prefix.
std::size_t valid_utf8_prefix_length(std::string_view bytes) {
  std::size_t position = 0;
  while (position < bytes.size()) {
    const DecodedScalar decoded = decode_scalar(bytes, position);
    if (!decoded.valid)
      break;
    position += decoded.length;
  }
  return position;
}

bool is_valid_utf8(std::string_view bytes) {
  return valid_utf8_prefix_length(bytes) == bytes.size();
}

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  // Only a first guess: a single invalid byte grows into the three bytes of U+FFFD.
  out.reserve(bytes.size());
  std::size_t position = 0;
  while (position < bytes.size()) {
    const DecodedScalar decoded = decode_scalar(bytes, position);
    if (decoded.valid) {
      out.append(bytes.substr(position, decoded.length));
    } else {
      append_utf8(out, kReplacementCharacter);
    }
    // The length is at least 1 for invalid input too, so the loop moves on.
    position += decoded.length;
  }
  return out;
}

bool is_white_space(char32_t scalar) {
  switch (scalar) {
  case 0x0009:
  case 0x000A:
  case 0x000B:
  case 0x000C:
  case 0x000D:
  case 0x0020:
  case 0x0085:
  case 0x00A0:
  case 0x1680:
  case 0x2028:
  case 0x2029:
  case 0x202F:
  case 0x205F:
  case 0x3000:
    return true;
  default:
    return scalar >= 0x2000 && scalar <= 0x200A;
  }
}

std::string_view trim_start(std::string_view text) {
  std::size_t position = 0;
  while (position < text.size()) {
    const DecodedScalar decoded = decode_scalar(text, position);
    if (!decoded.valid || !is_white_space(decoded.scalar))
      break;
    position += decoded.length;
  }
  return text.substr(position);
}

// Removes one white space scalar per round, since ASCII and other blanks may be mixed. The
// multi-byte forms are compared whole: a last byte of A0 alone may belong to some other character.
std::string_view trim_end(std::string_view text) {
  for (;;) {
    if (!text.empty() && is_ascii_white_space(text.back())) {
      text.remove_suffix(1);
      continue;
    }
    bool removed = false;
    for (std::string_view space : kNonAsciiWhiteSpace) {
      if (text.ends_with(space)) {
        text.remove_suffix(space.size());
        removed = true;
        break;
      }
    }
    if (!removed)
      return text;
  }
}

// For text that is all blanks `trim_start` already returns an empty view, which `trim_end`
// accepts.
std::string_view trim(std::string_view text) {
  return trim_end(trim_start(text));
}

std::size_t scalar_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t position = 0; position < text.size(); ++count) {
    position += decode_scalar(text, position).length;
  }
  return count;
}

// Cuts only where a decoding step ends; a limit of 0 gives an empty view.
std::string_view truncate_to_scalars(std::string_view text, std::size_t max_scalars) {
  std::size_t position = 0;
  for (std::size_t count = 0; count < max_scalars && position < text.size(); ++count) {
    position += decode_scalar(text, position).length;
  }
  return text.substr(0, position);
}

std::string_view truncate_to_bytes(std::string_view text, std::size_t max_bytes) {
  if (max_bytes >= text.size())
    return text;
  std::size_t end = max_bytes;
  // `text[end]` is the first byte dropped; if it is a continuation byte, the cut lies inside a
  // scalar and moves back to its lead. For "a" plus the euro sign and a limit of 3, `end` goes
  // from 3 to 1 and "a" remains.
  while (end > 0 && is_continuation(static_cast<std::uint8_t>(text[end])))
    --end;
  return text.substr(0, end);
}

} // namespace kavro::text

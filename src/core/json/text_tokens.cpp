// The number and string tokens of the text reader.
#include "core/json/detail/token_bytes.hpp"
#include "core/json/text_reader.hpp"
#include "core/text/utf8.hpp"

#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>

namespace kavro::json {
namespace {

using token::hex_value;
using token::is_digit;
using token::short_escape;

// The cast matters where char is signed: without it, bytes of 0x80 and above would be negative and
// count as control bytes.
bool is_special(char c, bool stop_at_control) {
  return c == '"' || c == '\\' || (stop_at_control && static_cast<unsigned char>(c) < 0x20);
}

// Appends one code point as one to four bytes; 0xE9, for example, becomes C3 A9. Surrogates are
// not checked for here, so append_unicode_escape has to sort them out before calling.
void append_utf8(std::string& out, char32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// Whether a float written as `mantissa` (sign, digits, point) times 10^exponent is at least 1 in
// magnitude: tells an overflow from an underflow when the float parser reports neither value.
bool magnitude_at_least_one(std::string_view mantissa, std::int64_t exponent) {
  // The power of ten of the first nonzero digit: "123.4" has three integral digits and gives 2,
  // while "0.0012" has two zeros after the point and gives -3. Adding the exponent shows whether
  // the value reaches 1.
  std::int64_t order = 0;
  bool seen_point = false;
  std::int64_t integral_digits = 0;
  std::int64_t leading_fraction_zeros = 0;
  bool found = false;
  for (char c : mantissa) {
    if (c == '-')
      continue;
    if (c == '.') {
      seen_point = true;
      continue;
    }
    if (!found && c == '0') {
      if (seen_point)
        ++leading_fraction_zeros;
      continue;
    }
    if (!found) {
      found = true;
      if (seen_point)
        order = -leading_fraction_zeros - 1;
    }
    if (!seen_point)
      ++integral_digits;
  }
  // A mantissa of zeros stays zero whatever the exponent.
  if (!found)
    return false;
  if (integral_digits > 0)
    order = integral_digits - 1;
  return order + exponent >= 0;
}

bool digits_all_zero(std::string_view mantissa) {
  return std::all_of(mantissa.begin(), mantissa.end(),
                     [](char c) { return c == '0' || c == '.' || c == '-'; });
}

} // namespace

// Keeps the offset of the sign, because read_float parses the whole token again from its first
// byte.
ReadResult<Number> TextReader::read_number() {
  std::size_t start = index_;
  bool positive = text_[index_] != '-';
  if (!positive)
    ++index_;
  return read_integer(positive, start);
}

// Builds the value in 64 unsigned bits and hands over to read_float when a point, an exponent or
// an overflow shows up. index_ stands after the sign on entry.
ReadResult<Number> TextReader::read_integer(bool positive, std::size_t start) {
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  if (index_ >= text_.size())
    return refuse(error_at_offset(syntax::eof_while_parsing_value));
  char first = text_[index_++];
  std::uint64_t significand = 0;
  if (first == '0') {
    // There can be only one leading zero.
    if (is_digit(peek_byte_or_nul()))
      return refuse(error_at_peek(syntax::invalid_number));
  } else if (first >= '1' && first <= '9') {
    significand = static_cast<std::uint64_t>(first - '0');
    while (is_digit(peek_byte_or_nul())) {
      auto digit = static_cast<std::uint64_t>(text_[index_] - '0');
      // Tests before multiplying, so significand never wraps: 18446744073709551615 still fits,
      // while a final 6 instead of 5 switches to a float. The digit is not consumed yet;
      // read_float passes over the rest.
      if (significand >= max / 10 && (significand > max / 10 || digit > max % 10)) {
        return read_float(positive, start);
      }
      ++index_;
      significand = significand * 10 + digit;
    }
  } else {
    return refuse(error_at_offset(syntax::invalid_number));
  }
  char next = peek_byte_or_nul();
  if (next == '.' || next == 'e' || next == 'E')
    return read_float(positive, start);
  if (positive)
    return Number(significand);
  // Minus zero, and a negative integer beyond the signed range, are floats.
  auto negated = static_cast<std::int64_t>(0 - significand);
  // The unsigned subtraction wraps, so the sign of the result shows whether the value fits. 5
  // gives -5 and 9223372036854775808 gives the smallest signed integer, but 9223372036854775809
  // wraps to a positive number and 0 stays 0; these two become doubles.
  if (negated >= 0)
    return Number(-static_cast<double>(significand));
  return Number(negated);
}

// Checks the grammar by moving index_ to the token's end, then converts the text from start in one
// go. It may be entered amid the integral digits, at the point or at the exponent marker.
ReadResult<Number> TextReader::read_float(bool positive, std::size_t start) {
  while (is_digit(peek_byte_or_nul()))
    ++index_;
  if (peek_byte_or_nul() == '.') {
    ++index_;
    bool any_digit = false;
    while (is_digit(peek_byte_or_nul())) {
      ++index_;
      any_digit = true;
    }
    if (!any_digit) {
      return refuse(error_at_peek(index_ < text_.size() ? syntax::invalid_number
                                                        : syntax::eof_while_parsing_value));
    }
  }
  // Includes the sign but not the exponent, as both helpers above expect.
  std::string_view mantissa = text_.substr(start, index_ - start);
  std::int64_t exponent = 0;
  char marker = peek_byte_or_nul();
  if (marker == 'e' || marker == 'E') {
    ++index_;
    bool positive_exponent = true;
    if (peek_byte_or_nul() == '+') {
      ++index_;
    } else if (peek_byte_or_nul() == '-') {
      ++index_;
      positive_exponent = false;
    }
    if (index_ >= text_.size())
      return refuse(error_at_offset(syntax::eof_while_parsing_value));
    char first = text_[index_++];
    if (!is_digit(first))
      return refuse(error_at_offset(syntax::invalid_number));
    constexpr std::int32_t max = std::numeric_limits<std::int32_t>::max();
    std::int32_t magnitude = first - '0';
    while (is_digit(peek_byte_or_nul())) {
      std::int32_t digit = text_[index_++] - '0';
      // The same guard as in read_integer, for 32 bits. "1e-99999999999" becomes zero and so does
      // "0e99999999999", while "1e99999999999" is refused.
      if (magnitude >= max / 10 && (magnitude > max / 10 || digit > max % 10)) {
        // An exponent beyond 32 bits: too large unless the value is zero or tiny.
        if (!digits_all_zero(mantissa) && positive_exponent) {
          return refuse(error_at_offset(syntax::number_out_of_range));
        }
        // The remaining digits still belong to this token and must be consumed, or the next read
        // would start inside it.
        while (is_digit(peek_byte_or_nul()))
          ++index_;
        return Number(positive ? 0.0 : -0.0);
      }
      magnitude = magnitude * 10 + digit;
    }
    exponent = positive_exponent ? magnitude : -static_cast<std::int64_t>(magnitude);
  }
  double value = 0;
  const char* begin = text_.data() + start;
  const char* end = text_.data() + index_;
  auto parsed = std::from_chars(begin, end, value);
  // from_chars reports overflow and underflow with the same code and leaves value unchanged. So
  // 1e400 is refused, while 1e-400 becomes a zero that keeps its sign.
  if (parsed.ec == std::errc::result_out_of_range) {
    if (magnitude_at_least_one(mantissa, exponent)) {
      return refuse(error_at_offset(syntax::number_out_of_range));
    }
    value = positive ? 0.0 : -0.0;
  }
  return Number(value);
}

// Leaves index_ on the first special byte at or after it, or at the end of the text. index_ must
// not be past the end on entry, since the unsigned difference below would wrap.
void TextReader::skip_to_special(bool stop_at_control) {
  const char* data = text_.data();
  std::size_t size = text_.size();
  // The word scan needs the first byte of the text in the lowest bits, so that the lowest hit is
  // the earliest one. Other byte orders use only the byte loop.
  if constexpr (std::endian::native == std::endian::little) {
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    while (size - index_ >= 8) {
      std::uint64_t chunk = 0;
      std::memcpy(&chunk, data + index_, 8);
      std::uint64_t quote = chunk ^ (ones * '"');
      std::uint64_t backslash = chunk ^ (ones * '\\');
      // The XOR turns a matching byte into zero, and subtracting one from a zero byte sets its top
      // bit. A borrow can mark a wrong byte only above a real match, so the lowest mark is still
      // exact.
      std::uint64_t hits = ((quote - ones) & ~quote) | ((backslash - ones) & ~backslash);
      if (stop_at_control)
        hits |= (chunk - ones * 0x20) & ~chunk;
      hits &= highs;
      if (hits != 0) {
        // A mark is the top bit of its byte: bit 23 divided by 8 gives byte 2.
        index_ += static_cast<std::size_t>(std::countr_zero(hits)) / 8;
        return;
      }
      index_ += 8;
    }
  }
  // Handles the last bytes, fewer than eight, where a word load would read past the text.
  while (index_ < size && !is_special(data[index_], stop_at_control))
    ++index_;
}

// Returns a view straight into the text when there is no escape; otherwise the decoded string is
// gathered in scratch_, which the next call clears.
ReadResult<std::string_view> TextReader::read_string() {
  ++index_;
  scratch_.clear();
  bool copied = false;
  std::size_t start = index_;
  while (true) {
    skip_to_special(true);
    if (index_ == text_.size())
      return refuse(error_at_offset(syntax::eof_while_parsing_string));
    char c = text_[index_];
    if (c == '"') {
      // The run since the last escape, or the whole string if there was none. For a\nb, scratch_
      // already holds "a" and the line feed, and "b" is added here.
      std::string_view content = text_.substr(start, index_ - start);
      if (copied) {
        scratch_.append(content);
        content = scratch_;
      }
      ++index_;
      // Checked once over the complete content, after the closing quote was consumed, so the error
      // is placed behind the string and not at the bad byte.
      if (!text::is_valid_utf8(content)) {
        return refuse(error_at_offset(syntax::invalid_unicode_code_point));
      }
      return content;
    }
    if (c == '\\') {
      scratch_.append(text_.substr(start, index_ - start));
      copied = true;
      ++index_;
      if (auto escape = parse_escape(); !escape)
        return refuse(escape.error());
      // The next plain run begins after the escape, whose decoded form is already in scratch_.
      start = index_;
      continue;
    }
    ++index_;
    return refuse(error_at_offset(syntax::control_character));
  }
}

ReadStatus TextReader::parse_escape() {
  if (index_ >= text_.size())
    return refuse(error_at_offset(syntax::eof_while_parsing_string));
  char letter = text_[index_++];
  if (auto meaning = short_escape(letter)) {
    scratch_ += *meaning;
    return {};
  }
  if (letter == 'u')
    return append_unicode_escape();
  return refuse(error_at_offset(syntax::invalid_escape));
}

ReadResult<unsigned> TextReader::decode_hex_escape() {
  // With fewer than four bytes left, index_ moves to the end so that the error is placed there,
  // even if one of those bytes is no hex digit.
  if (index_ + 4 > text_.size()) {
    index_ = text_.size();
    return refuse(error_at_offset(syntax::eof_while_parsing_string));
  }
  unsigned code = 0;
  for (int i = 0; i < 4; ++i) {
    int digit = hex_value(text_[index_++]);
    if (digit < 0)
      return refuse(error_at_offset(syntax::invalid_escape));
    // Each digit adds four low bits: "00e9" goes through 0, 0, 0xE and ends as 0xE9.
    code = (code << 4) | static_cast<unsigned>(digit);
  }
  return code;
}

ReadStatus TextReader::append_unicode_escape() {
  auto first = decode_hex_escape();
  if (!first)
    return refuse(first.error());
  // A trailing surrogate cannot come first, so it is refused before the range test below, which
  // would let it through to append_utf8.
  if (*first >= 0xDC00 && *first <= 0xDFFF) {
    return refuse(error_at_offset(syntax::lone_leading_surrogate));
  }
  if (*first < 0xD800 || *first > 0xDBFF) {
    append_utf8(scratch_, *first);
    return {};
  }
  // A leading surrogate must be followed at once by the escape of a trailing one.
  for (char expected : {'\\', 'u'}) {
    if (index_ >= text_.size())
      return refuse(error_at_offset(syntax::eof_while_parsing_string));
    if (text_[index_++] != expected) {
      return refuse(error_at_offset(syntax::unexpected_end_of_hex_escape));
    }
  }
  auto second = decode_hex_escape();
  if (!second)
    return refuse(second.error());
  if (*second < 0xDC00 || *second > 0xDFFF) {
    return refuse(error_at_offset(syntax::lone_leading_surrogate));
  }
  // Each half gives ten bits: D83D leaves 0x3D, shifted to 0xF400, and DE00 leaves 0x200; together
  // with 0x10000 they make 0x1F600.
  append_utf8(scratch_, 0x10000 + (((*first - 0xD800) << 10) | (*second - 0xDC00)));
  return {};
}

} // namespace kavro::json

/*
 * Walks a JSON text with one byte cursor, index_, and turns tokens into values or into errors that
 * carry a line and column. Callers look at the next byte with peek(), then call a token reader
 * that relies on that look. Containers are driven from outside: next_element() or next_key() is
 * called until it answers "none", which leaves the closing bracket for end_array() or end_object()
 * to consume. Decoded strings may live in the shared scratch_ buffer, so a later string read
 * overwrites them. The skip_ methods follow the same grammar but build no values.
 */
#include "core/json/text_reader.hpp"

#include "core/json/detail/token_bytes.hpp"
#include "core/json/messages.hpp"
#include "core/text/utf8.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

namespace kavro::json {
namespace {

using token::hex_value;
using token::is_digit;
using token::short_escape;

// std::visit picks the overload that matches the alternative held, so a new Scalar alternative
// does not compile until Describe can take it.
std::string found_of(const Scalar& scalar) {
  struct Describe {
    std::string operator()(std::nullptr_t) const { return std::string(messages::found_null); }
    std::string operator()(bool value) const { return messages::found_boolean(value); }
    std::string operator()(const Number& number) const { return messages::found_number(number); }
    std::string operator()(std::string_view text) const { return messages::found_string(text); }
  };
  return std::visit(Describe{}, scalar);
}

// The cast to unsigned char matters where char is signed: bytes of 0x80 and above would otherwise
// be negative and count as control characters, stopping the scan inside ordinary UTF-8 text.
bool is_special(char c, bool stop_at_control) {
  return c == '"' || c == '\\' || (stop_at_control && static_cast<unsigned char>(c) < 0x20);
}

// Encodes one code point in one to four bytes, the first byte carrying the length. U+00E9 takes
// the second branch: 0xE9 >> 6 is 3, giving 0xC3, and the low six bits 0x29 give 0xA9. Surrogates
// are not checked here; append_unicode_escape() refuses or joins them first.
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
  // The power of ten of the first nonzero digit: 2 for "123.4" (three integral digits), -3 for
  // "0.0012" (two zeros after the point).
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
    // Zeros ahead of the first nonzero digit add no magnitude before the point, but each one after
    // it lowers the order by one.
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
  // A mantissa of zeros only is zero whatever the exponent, so it never counts as an overflow.
  if (!found)
    return false;
  if (integral_digits > 0)
    order = integral_digits - 1;
  // "0.001" with exponent 5 has order -3, and -3 + 5 = 2, so the value is at least 1.
  return order + exponent >= 0;
}

bool digits_all_zero(std::string_view mantissa) {
  return std::all_of(mantissa.begin(), mantissa.end(),
                     [](char c) { return c == '0' || c == '.' || c == '-'; });
}

} // namespace

// Consumes white space but not the byte it returns, so after a hit index_ stands on that byte and
// callers may read text_[index_] unchecked.
std::optional<char> TextReader::peek() {
  while (index_ < text_.size()) {
    char c = text_[index_];
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r')
      return c;
    ++index_;
  }
  return std::nullopt;
}

Position TextReader::position_at(std::size_t offset) const {
  std::string_view before = text_.substr(0, offset);
  std::size_t last_line_feed = before.rfind('\n');
  std::size_t start_of_line = last_line_feed == std::string_view::npos ? 0 : last_line_feed + 1;
  auto line_feeds = static_cast<std::size_t>(std::count(
      before.begin(), before.begin() + static_cast<std::ptrdiff_t>(start_of_line), '\n'));
  return Position{line_feeds + 1, offset - start_of_line};
}

// Places the error after the bytes already consumed; used once the offending byte has been stepped
// over, or at the end of the text.
ReadError TextReader::error_at_offset(std::string_view message) const {
  return ReadError{std::string(message), position_at(index_)};
}

// Counts the byte under the cursor as if it had been consumed, for errors about a byte only looked
// at. The minimum keeps the offset inside the text when nothing is left.
ReadError TextReader::error_at_peek(std::string_view message) const {
  return ReadError{std::string(message), position_at(std::min(text_.size(), index_ + 1))};
}

// An error that already has a position keeps it, so the innermost place wins over that of an outer
// reader.
ReadError TextReader::place(ReadError error) const {
  if (!error.position)
    error.position = position_at(index_);
  return error;
}

// The mismatching byte is consumed before the refusal, so the column includes it. What follows the
// literal is not looked at: after "nullx" the cursor stands on the x, which the caller's next step
// has to judge.
ReadStatus TextReader::read_literal(std::string_view rest) {
  for (char expected : rest) {
    if (index_ >= text_.size())
      return refuse(error_at_offset(syntax::eof_while_parsing_value));
    if (text_[index_++] != expected)
      return refuse(error_at_offset(syntax::expected_ident));
  }
  return {};
}

// Precondition: the cursor is on the 'n', which is stepped over without a check.
ReadStatus TextReader::read_null() {
  ++index_;
  return read_literal("ull");
}

// Precondition: the cursor is on 't' or 'f'. Any byte but 't' selects the "false" spelling.
ReadResult<bool> TextReader::read_bool() {
  bool value = text_[index_] == 't';
  ++index_;
  if (auto read = read_literal(value ? "rue" : "alse"); !read)
    return refuse(read.error());
  return value;
}

// The bracket is consumed only when the budget allows it. The count must stay above zero after the
// decrement, so a remaining depth of 1 already refuses; the decrement is then undone and the
// cursor stays on the bracket.
ReadStatus TextReader::enter() {
  if (--remaining_depth_ == 0) {
    ++remaining_depth_;
    return refuse(error_at_peek(syntax::recursion_limit_exceeded));
  }
  ++index_;
  return {};
}

// Finds where the next element or key starts, and answers an empty optional at the closing byte
// without consuming it. `first` starts true and is cleared by the first entry; from then on a
// comma must come before each entry.
ReadResult<std::optional<char>> TextReader::next_entry(bool& first, char closing,
                                                       std::string_view end_of_input,
                                                       std::string_view missing_comma) {
  auto next = peek();
  if (!next)
    return refuse(error_at_peek(end_of_input));
  if (*next == closing)
    return std::optional<char>();
  // A comma ahead of the first entry is not consumed here: "[," returns the comma as the entry's
  // first byte, and the reader of the entry refuses it.
  if (*next == ',' && !first) {
    ++index_;
    next = peek();
  } else if (first) {
    first = false;
  } else {
    return refuse(error_at_peek(missing_comma));
  }
  if (!next)
    return refuse(error_at_peek(syntax::eof_while_parsing_value));
  // Reached with the closing byte only after a comma, since a closing byte without one has
  // returned above.
  if (*next == closing)
    return refuse(error_at_peek(syntax::trailing_comma));
  return next;
}

ReadResult<bool> TextReader::next_element(bool& first) {
  auto entry =
      next_entry(first, ']', syntax::eof_while_parsing_list, syntax::expected_list_comma_or_end);
  if (!entry)
    return refuse(std::move(entry.error()));
  return entry->has_value();
}

// The key may be a view into scratch_, so the caller must finish with it before the next string is
// read. The colon is left for read_colon().
ReadResult<std::optional<std::string_view>> TextReader::next_key(bool& first) {
  auto entry = next_entry(first, '}', syntax::eof_while_parsing_object,
                          syntax::expected_object_comma_or_end);
  if (!entry)
    return refuse(std::move(entry.error()));
  if (!*entry)
    return std::optional<std::string_view>();
  if (**entry != '"')
    return refuse(error_at_peek(syntax::key_must_be_a_string));
  auto key = read_string();
  if (!key)
    return refuse(std::move(key.error()));
  return std::optional<std::string_view>(*key);
}

ReadStatus TextReader::read_colon() {
  auto next = peek();
  if (!next)
    return refuse(error_at_peek(syntax::eof_while_parsing_object));
  if (*next != ':')
    return refuse(error_at_peek(syntax::expected_colon));
  ++index_;
  return {};
}

// Consumes the closing byte once the reader of the content has stopped. Anything else there is
// refused, and the rest only chooses the message.
ReadStatus TextReader::end_container(char closing, std::string_view end_of_input) {
  auto next = peek();
  if (!next)
    return refuse(error_at_peek(end_of_input));
  if (*next == closing) {
    ++index_;
    return {};
  }
  if (*next != ',')
    return refuse(error_at_peek(syntax::trailing_characters));
  // A comma where the reader of the content stopped: an object refuses it as it is, an array
  // looks at what follows it.
  if (closing == '}')
    return refuse(error_at_peek(syntax::trailing_comma));
  // Stepping over the comma puts the error at the byte after it. If a reader stops after one
  // element, "[1,]" gives the trailing comma message and "[1,2]" the trailing characters one.
  ++index_;
  return refuse(
      error_at_peek(peek() == ']' ? syntax::trailing_comma : syntax::trailing_characters));
}

ReadStatus TextReader::end_array() {
  return end_container(']', syntax::eof_while_parsing_list);
}

ReadStatus TextReader::end_object() {
  return end_container('}', syntax::eof_while_parsing_object);
}

// Only white space may remain after the document's value.
ReadStatus TextReader::finish() {
  if (peek())
    return refuse(error_at_peek(syntax::trailing_characters));
  return {};
}

// Chooses the token by the byte under the cursor and skips no white space, so callers peek()
// first. A string result is a view with the lifetime read_string() gives it.
ReadResult<Scalar> TextReader::read_scalar() {
  char first = peek_byte_or_nul();
  if (first == 'n') {
    if (auto read = read_null(); !read)
      return refuse(std::move(read.error()));
    return Scalar(nullptr);
  }
  if (first == 't' || first == 'f') {
    auto read = read_bool();
    if (!read)
      return refuse(std::move(read.error()));
    return Scalar(*read);
  }
  if (first == '"') {
    auto read = read_string();
    if (!read)
      return refuse(std::move(read.error()));
    return Scalar(*read);
  }
  if (first == '-' || is_digit(first)) {
    auto read = read_number();
    if (!read)
      return refuse(std::move(read.error()));
    return Scalar(*read);
  }
  return refuse(error_at_peek(syntax::expected_value));
}

// Describes the value in the way of a wanted type. A container is named by its bracket and not
// entered, while a scalar is read in full, so its own syntax errors surface.
ReadResult<std::string> TextReader::read_found() {
  char first = peek_byte_or_nul();
  if (first == '[')
    return std::string(messages::found_sequence);
  if (first == '{')
    return std::string(messages::found_map);
  auto scalar = read_scalar();
  if (!scalar)
    return refuse(std::move(scalar.error()));
  return found_of(*scalar);
}

// A syntax error in the found value takes precedence over the type mismatch: an unterminated
// string where a number was wanted reports the end of input. Otherwise the position is just after
// the scalar, or before the bracket of a container.
ReadError TextReader::invalid_type(std::string_view expected) {
  auto found = read_found();
  if (!found)
    return std::move(found.error());
  return place(ReadError{messages::invalid_type(*found, expected), std::nullopt});
}

ReadResult<Number> TextReader::expect_number(std::string_view expected) {
  auto next = peek();
  if (!next)
    return refuse(error_at_peek(syntax::eof_while_parsing_value));
  if (*next == '-' || is_digit(*next))
    return read_number();
  return refuse(invalid_type(expected));
}

ReadResult<std::string_view> TextReader::expect_string(std::string_view expected) {
  auto next = peek();
  if (!next)
    return refuse(error_at_peek(syntax::eof_while_parsing_value));
  if (*next == '"')
    return read_string();
  return refuse(invalid_type(expected));
}

ReadResult<bool> TextReader::expect_bool(std::string_view expected) {
  auto next = peek();
  if (!next)
    return refuse(error_at_peek(syntax::eof_while_parsing_value));
  if (*next == 't' || *next == 'f')
    return read_bool();
  return refuse(invalid_type(expected));
}

ReadStatus TextReader::expect_null(std::string_view expected) {
  auto next = peek();
  if (!next)
    return refuse(error_at_peek(syntax::eof_while_parsing_value));
  if (*next == 'n')
    return read_null();
  return refuse(invalid_type(expected));
}

// The number and string tokens of the text reader.

ReadResult<Number> TextReader::read_number() {
  // Kept at the sign, because read_float() parses the whole token again from here.
  std::size_t start = index_;
  bool positive = text_[index_] != '-';
  if (!positive)
    ++index_;
  return read_integer(positive, start);
}

// Gathers the digits into 64 unsigned bits and hands over to read_float() when they do not fit or
// a point or exponent follows. A whole number therefore stays exact while it fits.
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
      // Tests before multiplying, so the significand cannot wrap. The maximum ends in 5:
      // 18446744073709551615 is kept, while a last digit of 6 goes to read_float() with that digit
      // still unconsumed.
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
  // The subtraction wraps in unsigned arithmetic, so the sign of the result shows whether the
  // number fits. For -9223372036854775808 it is the lowest signed value and stays an integer; for
  // -9223372036854775809 it turns positive and a double is returned.
  if (negated >= 0)
    return Number(-static_cast<double>(significand));
  return Number(negated);
}

// Checks the grammar and finds the end of the token by hand, then converts everything from `start`
// in one go, so digits already consumed by read_integer() are not lost.
ReadResult<Number> TextReader::read_float(bool positive, std::size_t start) {
  // Digits are left here only when read_integer() gave up on an integer too large for 64 bits.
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
  // Ends before the exponent marker; the overflow checks below need the digits alone.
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
      // Same test as for integers, against 2147483647: that exponent is still accepted, and
      // 2147483648 takes this branch.
      if (magnitude >= max / 10 && (magnitude > max / 10 || digit > max % 10)) {
        // An exponent beyond 32 bits: too large unless the value is zero or tiny.
        if (!digits_all_zero(mantissa) && positive_exponent) {
          return refuse(error_at_offset(syntax::number_out_of_range));
        }
        // The remaining digits belong to this number, so they are consumed before the zero is
        // returned.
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
  // The parser reports the same code for too large and too small and leaves `value` alone. 1e400
  // has order 0 + 400 and is refused; -1e-400 becomes minus zero.
  if (parsed.ec == std::errc::result_out_of_range) {
    if (magnitude_at_least_one(mantissa, exponent)) {
      return refuse(error_at_offset(syntax::number_out_of_range));
    }
    value = positive ? 0.0 : -0.0;
  }
  return Number(value);
}

// Moves the cursor to the next quote, backslash or, if asked, control byte, or to the end of the
// text. Eight bytes are tested at a time, with a byte loop for the tail and for machines that are
// not little-endian.
void TextReader::skip_to_special(bool stop_at_control) {
  const char* data = text_.data();
  std::size_t size = text_.size();
  if constexpr (std::endian::native == std::endian::little) {
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    while (size - index_ >= 8) {
      std::uint64_t chunk = 0;
      std::memcpy(&chunk, data + index_, 8);
      std::uint64_t quote = chunk ^ (ones * '"');
      std::uint64_t backslash = chunk ^ (ones * '\\');
      // The exclusive or makes a matching byte zero, and (x - 1) & ~x sets the top bit of a zero
      // byte. A borrow can mark a wrong byte only above a true match, so the lowest mark is exact.
      std::uint64_t hits = ((quote - ones) & ~quote) | ((backslash - ones) & ~backslash);
      if (stop_at_control)
        hits |= (chunk - ones * 0x20) & ~chunk;
      hits &= highs;
      if (hits != 0) {
        // On a little-endian machine the lowest marked byte is the earliest in the text. A match
        // in the third byte sets bit 23, and 23 / 8 moves the cursor by 2.
        index_ += static_cast<std::size_t>(std::countr_zero(hits)) / 8;
        return;
      }
      index_ += 8;
    }
  }
  while (index_ < size && !is_special(data[index_], stop_at_control))
    ++index_;
}

// Returns a view into the text when there is no escape, and into scratch_ otherwise. The second
// kind lasts only until the next call, which clears the buffer. Precondition: the cursor is on the
// opening quote.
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
      std::string_view content = text_.substr(start, index_ - start);
      if (copied) {
        scratch_.append(content);
        content = scratch_;
      }
      ++index_;
      // Checked on the decoded whole, after the closing quote is consumed, so the error is placed
      // behind the string and not at the bad byte.
      if (!text::is_valid_utf8(content)) {
        return refuse(error_at_offset(syntax::invalid_unicode_code_point));
      }
      return content;
    }
    if (c == '\\') {
      // Saves the plain stretch before the escape; parse_escape() then appends the decoded
      // character behind it. For a\nb the buffer grows from "a" to "a" and a line feed, and "b" is
      // added at the closing quote.
      scratch_.append(text_.substr(start, index_ - start));
      copied = true;
      ++index_;
      if (auto escape = parse_escape(); !escape)
        return refuse(escape.error());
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
  // With fewer than four bytes left the cursor moves to the end, so the error is reported there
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
    code = (code << 4) | static_cast<unsigned>(digit);
  }
  return code;
}

ReadStatus TextReader::append_unicode_escape() {
  auto first = decode_hex_escape();
  if (!first)
    return refuse(first.error());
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
  // Each half gives ten bits. For D83D and DE00, 0x3D << 10 is 0xF400, with 0x200 it is 0xF600,
  // and adding 0x10000 gives U+1F600.
  append_utf8(scratch_, 0x10000 + (((*first - 0xD800) << 10) | (*second - 0xDC00)));
  return {};
}

// Passing over values whose content does not matter: syntax only, no nesting budget, as the
// peers do for members they do not know.

ReadStatus TextReader::skip_string() {
  // Nothing is copied and UTF-8 is not checked, so scratch_, and a key held in it, stays intact.
  ++index_;
  while (true) {
    skip_to_special(true);
    if (index_ == text_.size())
      return refuse(error_at_offset(syntax::eof_while_parsing_string));
    char c = text_[index_];
    if (c == '"') {
      ++index_;
      return {};
    }
    // The control byte is not consumed, so the error lies just before it, while read_string()
    // places it just after.
    if (c != '\\')
      return refuse(error_at_offset(syntax::control_character));
    ++index_;
    if (auto escape = skip_escape(); !escape)
      return escape;
  }
}

ReadStatus TextReader::skip_escape() {
  if (index_ >= text_.size())
    return refuse(error_at_offset(syntax::eof_while_parsing_string));
  char letter = text_[index_++];
  if (short_escape(letter))
    return {};
  if (letter != 'u')
    return refuse(error_at_offset(syntax::invalid_escape));
  if (auto code = decode_hex_escape(); !code)
    return refuse(code.error());
  return {};
}

// Checks the form only and computes no value, so 1e999 is passed over while read_number() would
// refuse it as out of range.
ReadStatus TextReader::skip_number() {
  if (text_[index_] == '-')
    ++index_;
  char first = peek_byte_or_nul();
  // Consumes the byte just looked at, so that an error includes it, but never moves past the end
  // of the text.
  if (index_ < text_.size())
    ++index_;
  if (first == '0') {
    if (is_digit(peek_byte_or_nul()))
      return refuse(error_at_peek(syntax::invalid_number));
  } else if (first >= '1' && first <= '9') {
    while (is_digit(peek_byte_or_nul()))
      ++index_;
  } else {
    return refuse(error_at_offset(syntax::invalid_number));
  }
  char next = peek_byte_or_nul();
  if (next == '.')
    return skip_fraction();
  if (next == 'e' || next == 'E')
    return skip_exponent();
  return {};
}

ReadStatus TextReader::skip_fraction() {
  ++index_;
  bool any_digit = false;
  while (is_digit(peek_byte_or_nul())) {
    ++index_;
    any_digit = true;
  }
  if (!any_digit)
    return refuse(error_at_peek(syntax::invalid_number));
  char next = peek_byte_or_nul();
  if (next == 'e' || next == 'E')
    return skip_exponent();
  return {};
}

// An exponent needs at least one digit after the optional sign; its size does not matter.
ReadStatus TextReader::skip_exponent() {
  ++index_;
  char sign = peek_byte_or_nul();
  if (sign == '+' || sign == '-')
    ++index_;
  char first = peek_byte_or_nul();
  if (index_ < text_.size())
    ++index_;
  if (!is_digit(first))
    return refuse(error_at_offset(syntax::invalid_number));
  while (is_digit(peek_byte_or_nul()))
    ++index_;
  return {};
}

// Passes over one value of any depth. Each outer turn consumes a scalar or an opening bracket, and
// the inner loop then closes containers and finds the next value. For {"a":[1]} `open` grows to
// "{[" and the two closing bytes empty it again, which ends the call.
ReadStatus TextReader::skip_value() {
  // The brackets of the open containers; one byte each, so depth costs no machine stack.
  std::string open;
  while (true) {
    auto next = peek();
    if (!next)
      return refuse(error_at_peek(syntax::eof_while_parsing_value));
    bool opened = false;
    switch (*next) {
    case 'n':
      if (auto read = read_null(); !read)
        return read;
      break;
    case 't':
    case 'f':
      if (auto read = read_bool(); !read)
        return refuse(read.error());
      break;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      if (auto read = skip_number(); !read)
        return read;
      break;
    case '"':
      if (auto read = skip_string(); !read)
        return read;
      break;
    case '[':
    case '{':
      open += *next;
      ++index_;
      opened = true;
      break;
    default:
      return refuse(error_at_peek(syntax::expected_value));
    }
    // No container is open, so the scalar just consumed was the whole value.
    if (open.empty())
      return {};
    // After a value, or right after an opening bracket: close what ends here, then find where the
    // next value of the innermost open container starts.
    bool accept_comma = !opened;
    while (true) {
      auto after = peek();
      char frame = open.back();
      if (!after) {
        return refuse(error_at_peek(frame == '[' ? syntax::eof_while_parsing_list
                                                 : syntax::eof_while_parsing_object));
      }
      // A comma promises another entry. A closing bracket after it is refused on the next turn as
      // no value, or below as no key.
      if (*after == ',' && accept_comma) {
        ++index_;
        break;
      }
      bool closes = (*after == ']' && frame == '[') || (*after == '}' && frame == '{');
      if (!closes) {
        if (accept_comma) {
          return refuse(error_at_peek(frame == '[' ? syntax::expected_list_comma_or_end
                                                   : syntax::expected_object_comma_or_end));
        }
        // Right after an opening bracket, a byte that does not close it must begin the first
        // entry, so it is left for the code that follows.
        break;
      }
      ++index_;
      open.pop_back();
      if (open.empty())
        return {};
      // The container just closed is itself a value of the one around it, so a comma may follow
      // even if it was empty.
      accept_comma = true;
    }
    // In an object the key and colon are consumed here, so that the next turn always starts at a
    // value.
    if (open.back() == '{') {
      auto key = peek();
      if (!key)
        return refuse(error_at_peek(syntax::eof_while_parsing_object));
      if (*key != '"')
        return refuse(error_at_peek(syntax::key_must_be_a_string));
      if (auto read = skip_string(); !read)
        return read;
      auto colon = peek();
      if (!colon)
        return refuse(error_at_peek(syntax::eof_while_parsing_object));
      if (*colon != ':')
        return refuse(error_at_peek(syntax::expected_colon));
      ++index_;
    }
  }
}

} // namespace kavro::json

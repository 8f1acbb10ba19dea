// Passing over values whose content does not matter: syntax only, no nesting budget, as the
// peers do for members they do not know.
#include "core/json/detail/token_bytes.hpp"
#include "core/json/text_reader.hpp"

#include <string>

namespace kavro::json {
namespace {

using token::is_digit;
using token::short_escape;

} // namespace

// Starts at the opening quote and ends just past the closing one. Nothing is decoded or kept, so
// scratch_ stays untouched; skip_value uses this for keys as well as for string values.
ReadStatus TextReader::skip_string() {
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
    // skip_to_special(true) stops only at a quote, a backslash or a control byte, so a control
    // byte is all that remains here. It is not consumed, so the error carries its own offset,
    // whereas read_string steps past it first.
    if (c != '\\')
      return refuse(error_at_offset(syntax::control_character));
    ++index_;
    if (auto escape = skip_escape(); !escape)
      return escape;
  }
}

// Entered with the backslash already consumed. The letter is consumed before it is judged, so a
// refusal is placed after it.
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

// Needs index_ on an existing byte, '-' or a digit, because the first access has no bounds check.
ReadStatus TextReader::skip_number() {
  if (text_[index_] == '-')
    ++index_;
  // At the end of the input this is NUL, which falls through to the refusal below; the bounds
  // check keeps index_ from passing the end. For "-x" the 'x' is consumed first, so the error
  // stands at offset 2.
  char first = peek_byte_or_nul();
  if (index_ < text_.size())
    ++index_;
  // A leading zero must stand alone before the fraction or exponent: "01" is refused at the '1',
  // which is only looked at.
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

// Entered at the point. At least one digit must follow, so both "1." and "1.e5" are refused at the
// byte after the point.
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

// Entered at the 'e' or 'E'. One sign is optional, but a digit is required: "1e+" fails with
// index_ at the end of the input.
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

ReadStatus TextReader::skip_value() {
  // The brackets of the open containers; one byte each, so depth costs no machine stack.
  std::string open;
  // Each pass starts where a value must begin: at the top level, at an array element or after a
  // member's colon. It passes over one scalar or opens one container, then moves to the next such
  // place.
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
    // No container is open, so the scalar just passed was the whole value. From here on open is
    // not empty, which the back() calls below rely on.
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
      // After a comma the closing bracket is no longer considered, so "[1,]" reaches the next pass
      // and fails there with expected_value at the ']'.
      if (*after == ',' && accept_comma) {
        ++index_;
        break;
      }
      bool closes = (*after == ']' && frame == '[') || (*after == '}' && frame == '{');
      // After a finished value, anything but a comma or the matching bracket is a fault. Right
      // after an opening bracket it is taken as the first entry and left unconsumed for the code
      // below.
      if (!closes) {
        if (accept_comma) {
          return refuse(error_at_peek(frame == '[' ? syntax::expected_list_comma_or_end
                                                   : syntax::expected_object_comma_or_end));
        }
        break;
      }
      ++index_;
      open.pop_back();
      if (open.empty())
        return {};
      // The container just closed is itself a finished value of its parent, so a comma may follow
      // it. In "[[1],2]" this lets the comma after the inner ']' through.
      accept_comma = true;
    }
    // Members need their key and colon passed over before the next pass can read the value.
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

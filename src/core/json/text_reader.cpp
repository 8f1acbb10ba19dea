#include "core/json/text_reader.hpp"

#include "core/json/detail/token_bytes.hpp"
#include "core/json/messages.hpp"

#include <algorithm>

namespace kavro::json {
namespace {

using token::is_digit;

std::string found_of(const Scalar& scalar) {
  struct Describe {
    std::string operator()(std::nullptr_t) const { return std::string(messages::found_null); }
    std::string operator()(bool value) const { return messages::found_boolean(value); }
    std::string operator()(const Number& number) const { return messages::found_number(number); }
    std::string operator()(std::string_view text) const { return messages::found_string(text); }
  };
  return std::visit(Describe{}, scalar);
}

} // namespace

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

ReadError TextReader::error_at_offset(std::string_view message) const {
  return ReadError{std::string(message), position_at(index_)};
}

ReadError TextReader::error_at_peek(std::string_view message) const {
  return ReadError{std::string(message), position_at(std::min(text_.size(), index_ + 1))};
}

ReadError TextReader::place(ReadError error) const {
  if (!error.position)
    error.position = position_at(index_);
  return error;
}

ReadStatus TextReader::read_literal(std::string_view rest) {
  for (char expected : rest) {
    if (index_ >= text_.size())
      return refuse(error_at_offset(syntax::eof_while_parsing_value));
    if (text_[index_++] != expected)
      return refuse(error_at_offset(syntax::expected_ident));
  }
  return {};
}

ReadStatus TextReader::read_null() {
  ++index_;
  return read_literal("ull");
}

ReadResult<bool> TextReader::read_bool() {
  bool value = text_[index_] == 't';
  ++index_;
  if (auto read = read_literal(value ? "rue" : "alse"); !read)
    return refuse(read.error());
  return value;
}

ReadStatus TextReader::enter() {
  if (--remaining_depth_ == 0) {
    ++remaining_depth_;
    return refuse(error_at_peek(syntax::recursion_limit_exceeded));
  }
  ++index_;
  return {};
}

ReadResult<std::optional<char>> TextReader::next_entry(bool& first, char closing,
                                                       std::string_view end_of_input,
                                                       std::string_view missing_comma) {
  auto next = peek();
  if (!next)
    return refuse(error_at_peek(end_of_input));
  if (*next == closing)
    return std::optional<char>();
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

ReadStatus TextReader::finish() {
  if (peek())
    return refuse(error_at_peek(syntax::trailing_characters));
  return {};
}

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

} // namespace kavro::json

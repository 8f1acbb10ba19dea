#pragma once

#include "core/json/number.hpp"
#include "core/json/read_error.hpp"
#include "core/json/value.hpp"

#include <concepts>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace kavro::json {

// A scalar as read from text: null, a boolean, a number, or a decoded string (valid until the
// next read).
using Scalar = std::variant<std::nullptr_t, bool, Number, std::string_view>;

// What a value read from text keeps when an object gives a key twice.
enum class DuplicateKeys {
  last_wins, // the later member replaces the earlier one, at the earlier one's place
  keep_all,  // every member is kept in document order, so that a record read later from the held
             // value can refuse the repeated key
};

// The pull tokenizer over one JSON document that every text reader of the system shares.
//
// It mirrors the reading conventions that the system's peers use, so that their messages and
// positions match: a syntax fault noticed at a byte that was consumed is placed at the offset
// after it (error_at_offset), one noticed at a byte only looked at is placed at that byte
// (error_at_peek), and a data message raised by a reader is placed where the reader stands when
// the value it read has ended (place). Arrays and objects take one level of the nesting budget
// while they are open; the 128th open level is refused. Nothing recurses on the machine stack.
//
// Strings are strict: raw control bytes, unknown escapes, lone surrogates and invalid UTF-8 are
// refused. Skipped values (skip_value) are only checked for well-formedness, as the peers do.
class TextReader {
public:
  static constexpr int nesting_budget = 128;

  // The reader views the text; it must outlive the reader.
  explicit TextReader(std::string_view text) : text_(text) {}
  template <class Temporary>
  requires std::same_as<Temporary, std::string>
  explicit TextReader(Temporary&&) = delete;

  // Skips white space (blank, tab, line feed, carriage return) and returns the next byte without
  // consuming it, or none at the end of the input.
  std::optional<char> peek();
  // Consumes the byte that peek() returned.
  void skip_byte() { ++index_; }
  // Consumes bytes that the caller has looked at in text().
  void skip_bytes(std::size_t count) { index_ += count; }
  [[nodiscard]] std::size_t offset() const { return index_; }
  [[nodiscard]] std::string_view text() const { return text_; }

  [[nodiscard]] Position position_at(std::size_t offset) const;
  [[nodiscard]] ReadError error_at_offset(std::string_view message) const;
  [[nodiscard]] ReadError error_at_peek(std::string_view message) const;
  // Gives a message that has no position yet the current one; a placed error stays as it is.
  [[nodiscard]] ReadError place(ReadError error) const;

  // Token readers. Each starts at the token's first byte, found by peek() and not yet consumed.
  ReadStatus read_null();           // at 'n'
  ReadResult<bool> read_bool();     // at 't' or 'f'
  ReadResult<Number> read_number(); // at '-' or a digit
  // At '"': the decoded text, valid until the next read.
  ReadResult<std::string_view> read_string();

  // At a byte that starts a scalar: reads it. Any other byte, an opening bracket included, gives
  // "expected value".
  ReadResult<Scalar> read_scalar();
  // Describes the value at the cursor as the wrong-type messages do: a scalar is read ("null",
  // "boolean `true`", "integer `5`", "floating point `1.5`", "string \"a\""); an array or an
  // object is described ("sequence", "map") and not consumed.
  ReadResult<std::string> read_found();

  // A whole value of any kind, with the nesting budget, strict strings and ranged numbers.
  ReadResult<Value> read_value(DuplicateKeys duplicates = DuplicateKeys::last_wins);
  // The same checks as read_value without keeping anything.
  ReadStatus check_value();
  // Passes over a value whose content does not matter (a member the reader does not know): only
  // its syntax is checked; its strings are not checked for UTF-8 or surrogates, its numbers are
  // not limited in size and its arrays and objects take no nesting budget.
  ReadStatus skip_value();

  // Containers, at the level of the peers' sequence and map access.
  // At '[' or '{': takes one nesting level (refusing the 128th) and consumes the bracket.
  ReadStatus enter();
  // Whether enter() would take a level rather than refuse the container.
  [[nodiscard]] bool can_enter() const { return remaining_depth_ > 1; }
  // Gives back the level once the container's content has been read.
  void leave() { ++remaining_depth_; }
  // Whether another element follows; consumes the comma before it. `first` starts true.
  ReadResult<bool> next_element(bool& first);
  // The next member's decoded key, or none at the closing brace; consumes the comma before it.
  ReadResult<std::optional<std::string_view>> next_key(bool& first);
  // The colon after a key.
  ReadStatus read_colon();
  // The closing bracket or brace after the reader of the content stopped.
  ReadStatus end_array();
  ReadStatus end_object();
  // After the document: only white space may follow.
  ReadStatus finish();

  // The wrong-type message for the value at the cursor, "invalid type: {found}, expected
  // {expected}", placed after the value when it is a scalar and at its bracket when it is an array
  // or an object. A byte that starts no value gives "expected value"; a malformed scalar gives its
  // own syntax message.
  ReadError invalid_type(std::string_view expected);

  // Values of one kind where `expected` is wanted; any other kind is a wrong-type failure.
  ReadResult<Number> expect_number(std::string_view expected);
  ReadResult<std::string_view> expect_string(std::string_view expected);
  ReadResult<bool> expect_bool(std::string_view expected);
  ReadStatus expect_null(std::string_view expected);

  // Reads an array whose elements `element()` reads one by one (each call starts where a value
  // may begin); a failure of `element` is placed after the closing bracket has been looked for.
  template <class ReadElement>
  ReadStatus read_array(std::string_view expected, ReadElement&& element);
  // Reads an object; `member(key)` is called after each key and reads the colon and the value
  // (the key is valid until the next read).
  template <class ReadMember>
  ReadStatus read_object(std::string_view expected, ReadMember&& member);

  // Runs `content()` inside the container at the cursor ('[' or '{'), then looks for its end and
  // places content failures that have no position yet. `Content` returns ReadStatus.
  template <class Content> ReadStatus within(char bracket, Content&& content);

private:
  [[nodiscard]] char peek_byte_or_nul() const {
    return index_ < text_.size() ? text_[index_] : '\0';
  }
  ReadStatus read_literal(std::string_view rest);
  ReadStatus end_container(char closing, std::string_view end_of_input);
  // Before the next entry of an array or object: none at the closing bracket; otherwise consumes
  // the comma (none before the first entry) and gives the entry's first byte.
  ReadResult<std::optional<char>> next_entry(bool& first, char closing,
                                             std::string_view end_of_input,
                                             std::string_view missing_comma);
  ReadResult<Number> read_integer(bool positive, std::size_t start);
  ReadResult<Number> read_float(bool positive, std::size_t start);
  ReadStatus parse_escape();
  ReadStatus append_unicode_escape();
  ReadResult<unsigned> decode_hex_escape();
  ReadStatus skip_string();
  ReadStatus skip_escape();
  ReadStatus skip_number();
  ReadStatus skip_fraction();
  ReadStatus skip_exponent();
  void skip_to_special(bool stop_at_control);

  std::string_view text_;
  std::size_t index_ = 0;
  int remaining_depth_ = nesting_budget;
  std::string scratch_;
};

template <class Content> ReadStatus TextReader::within(char bracket, Content&& content) {
  if (auto entered = enter(); !entered)
    return entered;
  ReadStatus read = content();
  leave();
  ReadStatus ended = bracket == '[' ? end_array() : end_object();
  if (!read)
    return refuse(place(std::move(read.error())));
  return ended;
}

template <class ReadElement>
ReadStatus TextReader::read_array(std::string_view expected, ReadElement&& element) {
  auto next = peek();
  if (!next)
    return refuse(error_at_peek(syntax::eof_while_parsing_value));
  if (*next != '[')
    return refuse(invalid_type(expected));
  return within('[', [&]() -> ReadStatus {
    bool first = true;
    while (true) {
      auto more = next_element(first);
      if (!more)
        return refuse(std::move(more.error()));
      if (!*more)
        return {};
      if (auto read = element(); !read)
        return read;
    }
  });
}

template <class ReadMember>
ReadStatus TextReader::read_object(std::string_view expected, ReadMember&& member) {
  auto next = peek();
  if (!next)
    return refuse(error_at_peek(syntax::eof_while_parsing_value));
  if (*next != '{')
    return refuse(invalid_type(expected));
  return within('{', [&]() -> ReadStatus {
    bool first = true;
    while (true) {
      auto key = next_key(first);
      if (!key)
        return refuse(std::move(key.error()));
      if (!*key)
        return {};
      if (auto read = member(**key); !read)
        return read;
    }
  });
}

} // namespace kavro::json

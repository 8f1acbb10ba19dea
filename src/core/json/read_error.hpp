#pragma once

#include "core/error.hpp"
#include "core/result.hpp"

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kavro::json {

// Where a fault in JSON text was noticed: the line counts from 1, the column counts the bytes of
// that line up to and including the byte at which the fault was noticed (0 before the first).
struct Position {
  std::size_t line = 0;
  std::size_t column = 0;

  friend bool operator==(const Position&, const Position&) = default;
};

// A refused read. Messages of readers over an already parsed value carry no position. A message
// raised without a position while text is read gets one from the text reader where the value
// being read ends (TextReader::place), so the peers see the same positions as from their reader.
struct ReadError {
  std::string message;
  std::optional<Position> position;

  // The message, followed by " at line L column C" when it has a position.
  [[nodiscard]] std::string text() const;
  [[nodiscard]] Error to_error() const { return Error(text()); }

  friend bool operator==(const ReadError&, const ReadError&) = default;
};

template <class T> using ReadResult = std::expected<T, ReadError>;
using ReadStatus = ReadResult<void>;

inline std::unexpected<ReadError> refuse(std::string message) {
  return std::unexpected(ReadError{std::move(message), std::nullopt});
}

inline std::unexpected<ReadError> refuse(ReadError error) {
  return std::unexpected(std::move(error));
}

// The read's outcome with the error written out as one text.
template <class T> Result<T> to_result(ReadResult<T> read) {
  if (!read)
    return fail(read.error().to_error());
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*read);
  }
}

// The syntax messages of the text reader. The peers and the front end compare them as they stand.
namespace syntax {
inline constexpr std::string_view eof_while_parsing_list = "EOF while parsing a list";
inline constexpr std::string_view eof_while_parsing_object = "EOF while parsing an object";
inline constexpr std::string_view eof_while_parsing_string = "EOF while parsing a string";
inline constexpr std::string_view eof_while_parsing_value = "EOF while parsing a value";
inline constexpr std::string_view expected_colon = "expected `:`";
inline constexpr std::string_view expected_list_comma_or_end = "expected `,` or `]`";
inline constexpr std::string_view expected_object_comma_or_end = "expected `,` or `}`";
inline constexpr std::string_view expected_ident = "expected ident";
inline constexpr std::string_view expected_value = "expected value";
inline constexpr std::string_view invalid_escape = "invalid escape";
inline constexpr std::string_view invalid_number = "invalid number";
inline constexpr std::string_view number_out_of_range = "number out of range";
inline constexpr std::string_view invalid_unicode_code_point = "invalid unicode code point";
inline constexpr std::string_view control_character =
    "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr std::string_view key_must_be_a_string = "key must be a string";
inline constexpr std::string_view lone_leading_surrogate = "lone leading surrogate in hex escape";
inline constexpr std::string_view trailing_comma = "trailing comma";
inline constexpr std::string_view trailing_characters = "trailing characters";
inline constexpr std::string_view unexpected_end_of_hex_escape = "unexpected end of hex escape";
inline constexpr std::string_view recursion_limit_exceeded = "recursion limit exceeded";
} // namespace syntax

} // namespace kavro::json

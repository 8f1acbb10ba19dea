#pragma once

#include <optional>
#include <string_view>

// Byte classes of the JSON grammar shared by the text readers.
namespace kavro::json::token {

inline bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// The value of a hexadecimal digit, or -1.
inline int hex_value(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// The character that a one-letter escape stands for, or none.
inline std::optional<char> short_escape(char letter) {
  constexpr std::string_view letters = "\"\\/bfnrt";
  constexpr std::string_view meanings = "\"\\/\b\f\n\r\t";
  std::size_t at = letters.find(letter);
  if (at == std::string_view::npos)
    return std::nullopt;
  return meanings[at];
}

} // namespace kavro::json::token

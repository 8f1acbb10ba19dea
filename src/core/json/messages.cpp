/*
 * Builds the texts of read failures: descriptions of what was found, and sentences that set such a
 * description against what was expected. A caller first describes the value with one of the found
 * functions, then hands the result to invalid_type or invalid_value. The texts hold no position;
 * adding one is left to the caller. The only shared state is a float notation kept per thread,
 * which a SignedFoundExponents object switches for its lifetime and found_number reads.
 */
#include "core/json/messages.hpp"

#include <array>
#include <cstdint>
#include <initializer_list>

namespace kavro::json::messages {
namespace {

// One per thread, so a switch made during one read does not alter messages built on another
// thread.
thread_local FloatNotation found_float_notation = FloatNotation::exponent_outside_range;

// Adds up the sizes first so that the appends need no further allocation.
std::string joined(std::initializer_list<std::string_view> parts) {
  std::size_t size = 0;
  for (auto part : parts)
    size += part.size();
  std::string out;
  out.reserve(size);
  for (auto part : parts)
    out += part;
  return out;
}

// Decodes the code point that starts at `at` in valid UTF-8 and advances past it.
char32_t next_code_point(std::string_view text, std::size_t& at) {
  auto byte = static_cast<unsigned char>(text[at]);
  // The lead byte alone gives the length, as 0xC3 gives 2; a stray continuation byte would be
  // taken for a lead, hence the need for valid UTF-8.
  int length = byte < 0x80 ? 1 : byte < 0xE0 ? 2 : byte < 0xF0 ? 3 : 4;
  // A sequence cut off by the end of the text counts as one byte, which keeps the loop below
  // inside the text and still moves `at` forward.
  if (at + static_cast<std::size_t>(length) > text.size())
    length = 1;
  char32_t code = length == 1   ? byte
                  : length == 2 ? (byte & 0x1F)
                  : length == 3 ? (byte & 0x0F)
                                : (byte & 0x07);
  // Each further byte adds six bits: for C3 A9 the lead leaves 3, and 3 << 6 | 0x29 is 0xE9.
  for (int i = 1; i < length; ++i) {
    code =
        (code << 6) | (static_cast<unsigned char>(text[at + static_cast<std::size_t>(i)]) & 0x3F);
  }
  at += static_cast<std::size_t>(length);
  return code;
}

// Characters without a visible form, which the description writes as \u{hex}.
bool is_invisible(char32_t code) {
  // Control characters, DEL included. The range stops before the no-break space 0xA0, which is
  // written as it is.
  if (code < 0x20 || (code >= 0x7F && code <= 0x9F))
    return true;
  if (code == 0xAD || code == 0xFEFF)
    return true;
  if (code >= 0x200B && code <= 0x200F)
    return true;
  if (code >= 0x2028 && code <= 0x202E)
    return true;
  if (code >= 0x2060 && code <= 0x2064)
    return true;
  return false;
}

// Digits come out lowest first and are then appended backwards, without padding: 0x200B gives
// 200b. The loop runs at least once, so zero gives 0, and eight places hold any 32-bit value.
void append_hex(std::string& out, char32_t code) {
  static constexpr std::string_view digits = "0123456789abcdef";
  std::array<char, 8> reversed{};
  std::size_t count = 0;
  do {
    reversed[count++] = digits[code & 0xF];
    code >>= 4;
  } while (code != 0);
  while (count > 0)
    out += reversed[--count];
}

// Needs at least one name, since names[0] is read unchecked; the callers handle the empty list.
// One name stands alone, two give `a` or `b`, three give one of `a`, `b`, `c`.
std::string one_of(std::span<const std::string_view> names) {
  auto quoted = [](std::string& out, std::string_view name) {
    out += '`';
    out += name;
    out += '`';
  };
  std::string out;
  if (names.size() <= 2) {
    quoted(out, names[0]);
    if (names.size() == 2) {
      out += " or ";
      quoted(out, names[1]);
    }
    return out;
  }
  out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0)
      out += ", ";
    quoted(out, names[i]);
  }
  return out;
}

} // namespace

// Saves the notation in force so that nested objects work: each restores what it found, provided
// they end in reverse order and on the thread that made them. When not wanted, neither end touches
// the notation.
SignedFoundExponents::SignedFoundExponents(bool wanted) {
  if (!wanted)
    return;
  changed_ = true;
  previous_ = found_float_notation;
  found_float_notation = FloatNotation::signed_exponent_outside_range;
}

SignedFoundExponents::~SignedFoundExponents() {
  if (changed_)
    found_float_notation = previous_;
}

std::string found_boolean(bool value) {
  return value ? "boolean `true`" : "boolean `false`";
}

std::string found_number(const Number& number) {
  std::string out;
  if (const auto* unsigned_value = std::get_if<std::uint64_t>(&number)) {
    out = "integer `";
    append_integer(out, *unsigned_value);
  } else if (const auto* signed_value = std::get_if<std::int64_t>(&number)) {
    out = "integer `";
    append_integer(out, *signed_value);
  } else {
    out = "floating point `";
    // Both integer kinds are ruled out by now, so std::get cannot throw. Only this branch depends
    // on the thread's notation.
    append_float(out, std::get<double>(number), found_float_notation);
  }
  out += '`';
  return out;
}

std::string found_string(std::string_view text) {
  std::string out = "string \"";
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t start = at;
    char32_t code = next_code_point(text, at);
    switch (code) {
    case U'"':
      out += "\\\"";
      break;
    case U'\\':
      out += "\\\\";
      break;
    case U'\t':
      out += "\\t";
      break;
    case U'\r':
      out += "\\r";
      break;
    case U'\n':
      out += "\\n";
      break;
    case U'\0':
      out += "\\0";
      break;
    default:
      if (is_invisible(code)) {
        out += "\\u{";
        append_hex(out, code);
        out += '}';
      } else {
        // Copies the character's original bytes, from `start` to where the decoder moved `at`, so
        // nothing is encoded anew.
        out.append(text.substr(start, at - start));
      }
    }
  }
  out += '"';
  return out;
}

std::string found_value(const Value& value) {
  // Numbers of every kind are settled here, so the default below is left to describe arrays.
  if (auto number = number_of(value))
    return found_number(*number);
  switch (value.type()) {
  case Value::value_t::null:
  case Value::value_t::discarded:
    return std::string(found_null);
  case Value::value_t::boolean:
    return found_boolean(value.get<bool>());
  case Value::value_t::string:
    return found_string(value.get_ref<const std::string&>());
  case Value::value_t::object:
    return std::string(found_map);
  default:
    return std::string(found_sequence);
  }
}

std::string invalid_type(std::string_view found, std::string_view expected) {
  return joined({"invalid type: ", found, ", expected ", expected});
}

std::string invalid_value(std::string_view found, std::string_view expected) {
  return joined({"invalid value: ", found, ", expected ", expected});
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  std::string out = "invalid length ";
  append_integer(out, static_cast<std::uint64_t>(length));
  out += ", expected ";
  out += expected;
  return out;
}

std::string missing_field(std::string_view key) {
  return joined({"missing field `", key, "`"});
}

std::string duplicate_field(std::string_view key) {
  return joined({"duplicate field `", key, "`"});
}

std::string unknown_variant(std::string_view name, std::span<const std::string_view> names) {
  // Handled apart because one_of needs a name to read.
  if (names.empty())
    return joined({"unknown variant `", name, "`, there are no variants"});
  return joined({"unknown variant `", name, "`, expected ", one_of(names)});
}

std::string unknown_field(std::string_view name, std::span<const std::string_view> names) {
  if (names.empty())
    return joined({"unknown field `", name, "`, there are no fields"});
  return joined({"unknown field `", name, "`, expected ", one_of(names)});
}

std::string with_elements(std::string_view expecting, std::size_t count) {
  std::string out(expecting);
  out += " with ";
  append_integer(out, static_cast<std::uint64_t>(count));
  // Only 1 takes the singular; 0 gives "0 elements".
  out += count == 1 ? " element" : " elements";
  return out;
}

// Meant as the expectation of invalid_length: lengths 3 and 2 give "invalid length 3, expected 2
// elements in sequence".
std::string elements_in_sequence(std::size_t count) {
  std::string out;
  append_integer(out, static_cast<std::uint64_t>(count));
  out += count == 1 ? " element in sequence" : " elements in sequence";
  return out;
}

} // namespace kavro::json::messages

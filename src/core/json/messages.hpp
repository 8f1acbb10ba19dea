#pragma once

#include "core/json/number.hpp"
#include "core/json/value.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// The data messages of the readers, in the forms the peers and the front end read: what was found
// ("null", "integer `5`", "string \"a\"", "sequence", "map", ...) and what was expected.
namespace kavro::json::messages {

inline constexpr std::string_view found_null = "null";

// How found floats are described on this thread: "floating point `1e16`" by default, "1e+16"
// inside a scope that asks for the signed exponent. Records whose readers describe floats so set
// it for the length of their read, and every read nested inside it inherits it.
class SignedFoundExponents {
public:
  explicit SignedFoundExponents(bool wanted);
  ~SignedFoundExponents();
  SignedFoundExponents(const SignedFoundExponents&) = delete;
  SignedFoundExponents& operator=(const SignedFoundExponents&) = delete;

private:
  bool changed_ = false;
  FloatNotation previous_ = FloatNotation::exponent_outside_range;
};
inline constexpr std::string_view found_sequence = "sequence";
inline constexpr std::string_view found_map = "map";

std::string found_boolean(bool value);
std::string found_number(const Number& number);
// The text in double quotes with backslash escapes for quotes, backslashes and characters that
// have no visible form (controls and the invisible format characters).
std::string found_string(std::string_view text);
std::string found_value(const Value& value);

std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
std::string unknown_variant(std::string_view name, std::span<const std::string_view> names);
std::string unknown_field(std::string_view name, std::span<const std::string_view> names);

// "struct X with 3 elements", "... with 1 element": the expectation of a too short array form.
std::string with_elements(std::string_view expecting, std::size_t count);
// "3 elements in sequence", "1 element in sequence": the expectation of a too long held array.
std::string elements_in_sequence(std::size_t count);

inline constexpr std::string_view fewer_elements_in_array = "fewer elements in array";
inline constexpr std::string_view map_with_a_single_key = "map with a single key";
inline constexpr std::string_view string_or_map = "string or map";
inline constexpr std::string_view unit = "unit";

} // namespace kavro::json::messages

#pragma once

#include "core/json/value.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace kavro::json {

// A JSON number as the reader keeps it: a number written without fraction and exponent is an
// unsigned integer when it is not negative and a signed one when it is; every other number (with a
// fraction or an exponent, minus zero, an integer beyond both ranges) is a 64-bit float.
using Number = std::variant<std::uint64_t, std::int64_t, double>;

// The number a JSON value holds, or none when it holds no number.
std::optional<Number> number_of(const Value& value);

// How a float is written. Every notation uses the shortest digits that read back as the same value
// and writes a whole value with ".0"; they differ only outside the plain range, where the decimal
// exponent is below -5 or above 15 for a 64-bit value, below -6 or above 12 for a 32-bit one.
enum class FloatNotation {
  plain,                         // never an exponent: 1e16 is 10000000000000000.0
  exponent_outside_range,        // 1e16, 1.5e-7
  signed_exponent_outside_range, // 1e+16, 1.5e-7
};

// Appends a finite float; NaN and the infinities are the caller's (writers put null).
void append_float(std::string& out, double value, FloatNotation notation = FloatNotation::plain);
void append_float(std::string& out, float value, FloatNotation notation = FloatNotation::plain);

void append_integer(std::string& out, std::uint64_t value);
void append_integer(std::string& out, std::int64_t value);

} // namespace kavro::json

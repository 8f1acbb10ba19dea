/*
 * Tells which kind of number a JSON value holds and writes numbers as text. A float is first taken
 * apart into its shortest decimal digits and a power of ten, then laid out again either plainly or
 * with an exponent, as the notation and the size of that power decide. The double and float
 * overloads share one template, so each gets the shortest digits for its own precision. Integers
 * go straight through to_chars, and the exponent of a float is written by the same integer
 * routine.
 */
#include "core/json/number.hpp"

#include <array>
#include <charconv>
#include <cstdlib>
#include <string_view>

namespace kavro::json {
namespace {

// The shortest decimal digits of a finite float: value = d1.d2...dn x 10^exponent.
struct Decimal {
  // A double needs at most 17 significant digits, so 24 places hold them.
  std::array<char, 24> digits{};
  int count = 0;
  int exponent = 0;
  bool negative = false;
};

template <class Float> Decimal shortest_decimal(Float value) {
  std::array<char, 64> buffer{};
  auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                              std::chars_format::scientific);
  std::string_view text(buffer.data(), static_cast<std::size_t>(result.ptr - buffer.data()));
  Decimal decimal;
  std::size_t at = 0;
  if (text[at] == '-') {
    decimal.negative = true;
    ++at;
  }
  for (; at < text.size() && text[at] != 'e'; ++at) {
    if (text[at] != '.')
      decimal.digits[static_cast<std::size_t>(decimal.count++)] = text[at];
  }
  // to_chars writes "e+NN" or "e-NN".
  std::from_chars(text.data() + at + 2, text.data() + text.size(), decimal.exponent);
  // The digits were read from behind the sign, so the sign is applied here.
  if (text[at + 1] == '-')
    decimal.exponent = -decimal.exponent;
  // Zero is written with one digit; drop trailing zeros of anything else (to_chars has none).
  while (decimal.count > 1 && decimal.digits[static_cast<std::size_t>(decimal.count - 1)] == '0') {
    --decimal.count;
  }
  return decimal;
}

// The three cases by example: digits 15 with exponent -3 give 0.0015, with exponent 3 they give
// 1500.0, and digits 125 with exponent 1 are split after two digits into 12.5. The sign is left to
// the caller.
void append_plain(std::string& out, const Decimal& d) {
  std::string_view digits(d.digits.data(), static_cast<std::size_t>(d.count));
  if (d.exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-d.exponent - 1), '0');
    out += digits;
  } else if (d.exponent >= d.count - 1) {
    out += digits;
    out.append(static_cast<std::size_t>(d.exponent - (d.count - 1)), '0');
    out += ".0";
  } else {
    auto integral = static_cast<std::size_t>(d.exponent + 1);
    out += digits.substr(0, integral);
    out += '.';
    out += digits.substr(integral);
  }
}

void append_scientific(std::string& out, const Decimal& d, bool plus_sign) {
  out += d.digits[0];
  if (d.count > 1) {
    out += '.';
    out.append(d.digits.data() + 1, static_cast<std::size_t>(d.count - 1));
  }
  out += 'e';
  if (d.exponent < 0) {
    out += '-';
  } else if (plus_sign) {
    out += '+';
  }
  append_integer(out, static_cast<std::uint64_t>(std::abs(d.exponent)));
}

template <class Float> void append_float_of(std::string& out, Float value, FloatNotation notation) {
  // The sign goes out before either layout, so minus zero becomes "-0.0".
  Decimal decimal = shortest_decimal(value);
  if (decimal.negative)
    out += '-';
  // A 32-bit value has fewer digits, so its plain range is narrower.
  constexpr bool single = sizeof(Float) == sizeof(float);
  constexpr int lowest_plain = single ? -6 : -5;
  constexpr int highest_plain = single ? 12 : 15;
  bool in_plain_range = decimal.exponent >= lowest_plain && decimal.exponent <= highest_plain;
  if (notation == FloatNotation::plain || in_plain_range) {
    append_plain(out, decimal);
  } else {
    append_scientific(out, decimal, notation == FloatNotation::signed_exponent_outside_range);
  }
}

} // namespace

std::optional<Number> number_of(const Value& value) {
  switch (value.type()) {
  case Value::value_t::number_unsigned:
    return Number(value.get<std::uint64_t>());
  case Value::value_t::number_integer: {
    auto integer = value.get<std::int64_t>();
    // A signed 5 set by code becomes unsigned here, the same alternative as a 5 read from text.
    if (integer >= 0)
      return Number(static_cast<std::uint64_t>(integer));
    return Number(integer);
  }
  case Value::value_t::number_float:
    return Number(value.get<double>());
  default:
    return std::nullopt;
  }
}

void append_float(std::string& out, double value, FloatNotation notation) {
  append_float_of(out, value, notation);
}

void append_float(std::string& out, float value, FloatNotation notation) {
  append_float_of(out, value, notation);
}

void append_integer(std::string& out, std::uint64_t value) {
  // The longest 64-bit integer takes 20 characters, so to_chars cannot run out of room and its
  // error code needs no check.
  std::array<char, 24> buffer{};
  auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  out.append(buffer.data(), result.ptr);
}

void append_integer(std::string& out, std::int64_t value) {
  std::array<char, 24> buffer{};
  auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  out.append(buffer.data(), result.ptr);
}

} // namespace kavro::json

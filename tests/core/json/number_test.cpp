/*
 * Checks how JSON numbers are classified when read and which digits they get when written. Most
 * tests send text or a float through the parser and the compact writer and compare the result
 * exactly; others call append_float directly to pin down the point where each notation switches to
 * an exponent. Double and single precision are tested apart because their shortest digits and
 * their switching points differ.
 */
#include "core/json/number.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"

#include <cmath>
#include <cstdint>
#include <gtest/gtest.h>
#include <limits>
#include <string>

namespace kavro::json {
namespace {

Value parsed(std::string_view text) {
  auto value = parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  // A failed parse is recorded by the expectation above, which does not stop the test, so a
  // default value is returned instead of dereferencing an empty result.
  return value ? *value : Value();
}

TEST(Numbers, keep_the_kind_they_are_written_in) {
  EXPECT_TRUE(parsed("0").is_number_unsigned());
  EXPECT_TRUE(parsed("18446744073709551615").is_number_unsigned());
  EXPECT_EQ(parsed("18446744073709551615").get<std::uint64_t>(),
            std::numeric_limits<std::uint64_t>::max());
  EXPECT_TRUE(parsed("-1").is_number_integer());
  EXPECT_EQ(parsed("-9223372036854775808").get<std::int64_t>(),
            std::numeric_limits<std::int64_t>::min());
  // Minus zero, a fraction or an exponent, and integers beyond both ranges are floats.
  for (auto text : {"-0", "5.0", "5e0", "18446744073709551616", "-9223372036854775809"}) {
    // Minus zero has to be a float because an integer cannot keep the sign of zero. The last two
    // inputs lie one step beyond the unsigned maximum and the signed minimum.
    EXPECT_TRUE(parsed(text).is_number_float()) << text;
  }
  // Comparing with 0.0 would not show the sign, since -0.0 == 0.0.
  EXPECT_TRUE(std::signbit(parsed("-0").get<double>()));
}

struct RoundTrip {
  std::string_view input;
  std::string_view written;
};

// Written back in the shortest digits that read back as the same value, never with an exponent.
constexpr RoundTrip round_trips[] = {
    {"-0", "-0.0"},
    {"0.0", "0.0"},
    {"1e15", "1000000000000000.0"},
    {"1e16", "10000000000000000.0"},
    {"0.1", "0.1"},
    {"1.5", "1.5"},
    {"-2.5E-7", "-0.00000025"},
    {"123.456e1", "1234.56"},
    {"18446744073709551615", "18446744073709551615"},
    {"18446744073709551616", "18446744073709552000.0"},
    {"-9223372036854775808", "-9223372036854775808"},
    {"1e-400", "0.0"},
    {"-1e-400", "-0.0"},
};

// 18446744073709551616 is read as a float, and its 17 shortest digits 18446744073709552 are filled
// up with zeros. 1e-400 is too small for a double and becomes zero, but keeps its sign.
TEST(Numbers, are_written_in_plain_shortest_form) {
  for (const auto& [input, written] : round_trips) {
    EXPECT_EQ(write_compact(parsed(input)), written) << input;
  }
}

TEST(Numbers, extreme_floats_read_back_exactly) {
  for (double value :
       {1.7976931348623157e308, 5e-324, 2.2250738585072014e-308, 0.1, 1e23, -123456.789e-300}) {
    std::string text = write_compact(Value(value));
    // Without an exponent the smallest value, 5e-324, needs 323 zeros after the point before its
    // 5.
    EXPECT_EQ(text.find('e'), std::string::npos) << text;
    Value back = parsed(text);
    ASSERT_TRUE(back.is_number_float()) << text;
    EXPECT_EQ(back.get<double>(), value) << text;
  }
  EXPECT_EQ(parsed("1.7976931348623157e308").get<double>(), 1.7976931348623157e308);
  EXPECT_EQ(parsed("5e-324").get<double>(), 5e-324);
}

TEST(Numbers, exponent_notations_switch_outside_the_plain_range) {
  struct Case {
    double value;
    std::string_view compact_exponent;
    std::string_view signed_exponent;
  };
  // For doubles the plain form covers 0.00001 and 1e15, while 0.000001 and 1e16 take an exponent.
  // The two notations differ only in the plus sign before a positive exponent.
  constexpr Case cases[] = {
      {1e15, "1000000000000000.0", "1000000000000000.0"},
      {1e16, "1e16", "1e+16"},
      {1.5e300, "1.5e300", "1.5e+300"},
      {0.00001, "0.00001", "0.00001"},
      {0.000001, "1e-6", "1e-6"},
      {-1.25e-7, "-1.25e-7", "-1.25e-7"},
      {30.0, "30.0", "30.0"},
  };
  for (const auto& [value, compact_exponent, signed_exponent] : cases) {
    std::string compact;
    append_float(compact, value, FloatNotation::exponent_outside_range);
    EXPECT_EQ(compact, compact_exponent);
    std::string with_sign;
    append_float(with_sign, value, FloatNotation::signed_exponent_outside_range);
    EXPECT_EQ(with_sign, signed_exponent);
  }
  std::string single;
  // The argument must stay a float: widened to double, 0.15F would need many more digits to read
  // back exactly.
  append_float(single, 0.15F);
  EXPECT_EQ(single, "0.15");
}

TEST(Numbers, single_precision_has_its_own_plain_range) {
  struct Case {
    float value;
    std::string_view signed_exponent;
  };
  // The switching points differ from those for doubles: 0.000001 is still plain here, while 1e13
  // already takes an exponent.
  const Case cases[] = {
      {0.15F, "0.15"},  {1.0F, "1.0"},
      {-0.0F, "-0.0"},  {0.000001F, "0.000001"},
      {1e-7F, "1e-7"},  {1e12F, "1000000000000.0"},
      {1e13F, "1e+13"}, {std::numeric_limits<float>::max(), "3.4028235e+38"},
  };
  for (const auto& [value, signed_exponent] : cases) {
    std::string written;
    append_float(written, value, FloatNotation::signed_exponent_outside_range);
    EXPECT_EQ(written, signed_exponent);
  }
  // The plain notation never switches, whatever the width.
  std::string plain;
  append_float(plain, 1e13F);
  EXPECT_EQ(plain, "10000000000000.0");
}

TEST(Numbers, non_finite_floats_are_written_as_null) {
  // JSON has no notation for these values, so their kind and sign are lost in the text.
  Value values = Value::array({std::nan(""), std::numeric_limits<double>::infinity(),
                               -std::numeric_limits<double>::infinity()});
  EXPECT_EQ(write_compact(values), "[null,null,null]");
}

} // namespace
} // namespace kavro::json

/*
 * Checks that a result carries either its value or the exact failure text, and that in_step puts
 * the step's name and a colon before it.
 */
#include "core/result.hpp"

#include <gtest/gtest.h>

namespace kavro {
namespace {

Result<int> half(int value) {
  if (value % 2 != 0)
    return fail("odd value");
  return value / 2;
}

TEST(Result, carries_value_or_exact_error_text) {
  EXPECT_EQ(half(4).value(), 2);
  ASSERT_FALSE(half(3).has_value());
  EXPECT_EQ(half(3).error().message, "odd value");
}

TEST(Result, in_step_prefixes_the_failed_step) {
  EXPECT_EQ(Error("boom").in_step("parse_remote_offer").message, "parse_remote_offer: boom");
}

} // namespace
} // namespace kavro

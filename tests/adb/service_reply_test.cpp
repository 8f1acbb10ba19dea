#include "adb/detail/service_reply.hpp"

#include <gtest/gtest.h>
#include <string>
#include <string_view>

namespace kavro::adb {
namespace {

std::size_t needed(std::string_view received) {
  auto step = decode_service_reply(received);
  auto* needs = std::get_if<ServiceReplyNeedsBytes>(&step);
  return needs == nullptr ? 0 : needs->total;
}

AdbResult<void> outcome(std::string_view received) {
  auto step = decode_service_reply(received);
  EXPECT_TRUE(std::holds_alternative<AdbResult<void>>(step)) << received;
  auto* result = std::get_if<AdbResult<void>>(&step);
  return result == nullptr ? AdbResult<void>{} : *result;
}

// The socket reads exactly what the decoder asks for, so each step must name the end of the
// part being read and no more.
TEST(ServiceReply, asks_for_the_status_then_the_length_then_the_message) {
  EXPECT_EQ(needed(""), 4U);
  EXPECT_EQ(needed("FAI"), 4U);
  EXPECT_EQ(needed("FAIL"), 8U);
  EXPECT_EQ(needed("FAIL001"), 8U);
  EXPECT_EQ(needed("FAIL0010"), 24U);
  EXPECT_EQ(needed("FAIL0010short"), 24U);
  EXPECT_EQ(needed("FAILffff"), 8U + 65535U);
  EXPECT_EQ(outcome("FAIL0005 gone"), fail(AdbError::failed("gone")));
  EXPECT_EQ(outcome("FAIL0000"), fail(AdbError::failed("")));
}

// What follows the reply belongs to the service (after OKAY) or to nobody (after FAIL).
TEST(ServiceReply, decides_without_looking_past_the_reply) {
  EXPECT_EQ(outcome("OKAY"), AdbResult<void>{});
  EXPECT_EQ(outcome("OKAYFAIL0004oops"), AdbResult<void>{});
  EXPECT_EQ(outcome("FAIL0002no\xff more"), fail(AdbError::failed("no")));
  EXPECT_EQ(outcome("OKAx"), fail(AdbError::failed(std::string(kInvalidServerResponse))));
  EXPECT_EQ(outcome("FAILzzzz"), fail(AdbError::failed(std::string(kInvalidFailureResponse))));
}

} // namespace
} // namespace kavro::adb

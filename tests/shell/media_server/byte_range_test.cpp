/*
 * Checks which bytes of a file a media request gets, given its Range header, the file size and
 * whether it is a HEAD request. A single table holds the cases, and one loop passes each to
 * select_range and compares the answer: a span of bytes, a refusal, or the demand that a range be
 * sent.
 */
#include "shell/media_server/detail/byte_range.hpp"

#include <cstdint>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace kavro::shell::media {
namespace {

constexpr std::uint64_t MiB = 1024 * 1024;

struct RangeCase {
  std::optional<std::string> header;
  std::uint64_t size;
  bool head;
  RangeSelection expected;
};

// Both ends are inclusive, so part(70, 99) is 30 bytes long; that is what "bytes=-30" selects of
// 100.
ByteSpan part(std::uint64_t first, std::uint64_t last) {
  return ByteSpan{first, last, true, last - first + 1};
}
// Needs a size of at least 1, since size - 1 would wrap at 0; the table spells out the span of an
// empty file itself.
ByteSpan whole(std::uint64_t size) {
  return ByteSpan{0, size - 1, false, size};
}

TEST(ByteRange, selects_the_bytes_each_header_asks_for) {
  const RangeNotSatisfiable refused;
  // Spans of a range are cut to 32 MiB: the last 50 MiB of 100 MiB start at 50 MiB and stop at 82
  // MiB - 1. Without a usable header, a file above 32 MiB calls for a range, unless the request is
  // HEAD.
  const std::vector<RangeCase> cases = {
      {"bytes=0-", 100, false, part(0, 99)},
      {"bytes=50-10", 100, false, refused},
      {"bytes=100-", 100, false, refused},
      {"bytes=-30", 100, false, part(70, 99)},
      {"bytes=-500", 100, false, part(0, 99)},
      {"bytes=-0", 100, false, refused},
      {"bytes=0-10,20-30", 100, false, refused},
      {"Bytes=0-10", 100, false, refused},
      {"bytes=10-20", 100, false, part(10, 20)},
      {"bytes=10-1000", 100, false, part(10, 99)},
      {"bytes=+10-+20", 100, false, part(10, 20)},
      {"bytes=-", 100, false, refused},
      {"bytes=5", 100, false, refused},
      {"bytes= 5-", 100, false, refused},
      {"bytes=5-6-7", 100, false, refused},
      {"bytes=18446744073709551616-", 100, false, refused},
      {"bytes=0-18446744073709551615", 100, false, part(0, 99)},
      {"bytes=0-", 0, false, refused},
      {"bytes=-5", 0, false, refused},
      {"bytes=0-\t", 100, false, refused},
      // A header with a byte outside tab and visible ASCII counts as absent.
      {"bytes=0-10\xC3\xA9", 100, false, whole(100)},
      {"bytes=0-10\x7F", 100 * MiB, false, RangeRequired{}},
      {std::nullopt, 100, false, whole(100)},
      {std::nullopt, 0, false, ByteSpan{0, 0, false, 0}},
      {std::nullopt, 32 * MiB, false, whole(32 * MiB)},
      {std::nullopt, 32 * MiB + 1, false, RangeRequired{}},
      {std::nullopt, 100 * MiB, true, whole(100 * MiB)},
      {"bytes=0-", 100 * MiB, false, part(0, 32 * MiB - 1)},
      {"bytes=-" + std::to_string(50 * MiB), 100 * MiB, false, part(50 * MiB, 82 * MiB - 1)},
      {"bytes=10-", 100 * MiB, true, part(10, 10 + 32 * MiB - 1)},
      // The limit is counted from the first byte without wrapping past 2^64.
      {"bytes=-1", UINT64_MAX - 255, false, part(UINT64_MAX - 256, UINT64_MAX - 256)},
      {"bytes=" + std::to_string(UINT64_MAX - 10) + "-", UINT64_MAX, false,
       part(UINT64_MAX - 10, UINT64_MAX - 1)},
  };
  for (const RangeCase& given : cases) {
    // Names the header and the size in a failure, as the cases share one check.
    SCOPED_TRACE(given.header.value_or("(none)") + " of " + std::to_string(given.size));
    EXPECT_EQ(select_range(given.header, given.size, given.head), given.expected);
  }
}

} // namespace
} // namespace kavro::shell::media

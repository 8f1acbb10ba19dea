/*
 * Checks the keyed hash against known digests for two choices of round counts, then the shard
 * number derived from it. The digest tests hash counting_message under kVectorKey, and the last
 * test rebuilds shard_of from siphash13.
 */
#include "adb/broker.hpp"
#include "adb/detail/siphash.hpp"

#include <array>
#include <cstdint>
#include <gtest/gtest.h>
#include <vector>

namespace kavro::adb {
namespace {

// The published vectors: key 00 01 .. 0f, message 00 01 .. (n-1), digest as little-endian bytes.
constexpr SipKey kVectorKey{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};

// Works from the last byte down so that bytes[0] ends up lowest: dc c4 0f 05 58 01 ac ab becomes
// 0xabac0158050fc4dc.
std::uint64_t digest_bytes(std::array<std::uint8_t, 8> bytes) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i)
    value = (value << 8) | bytes[static_cast<std::size_t>(i)];
  return value;
}

std::vector<std::uint8_t> counting_message(std::size_t length) {
  std::vector<std::uint8_t> message(length);
  for (std::size_t i = 0; i < length; ++i)
    message[i] = static_cast<std::uint8_t>(i);
  return message;
}

TEST(SipHash, matches_the_reference_vectors_of_siphash_1_3) {
  struct Case {
    std::size_t length;
    std::array<std::uint8_t, 8> digest;
  };
  // SipHash reads 8-byte words, so these lengths cover an empty message, partial words, one exact
  // word (8), and full words followed by seven leftover bytes (15 and 63).
  const Case cases[] = {
      {0, {0xdc, 0xc4, 0x0f, 0x05, 0x58, 0x01, 0xac, 0xab}},
      {1, {0x93, 0xca, 0x57, 0x7d, 0xf3, 0x9b, 0xf4, 0xc9}},
      {7, {0x40, 0x11, 0xb1, 0x9b, 0x98, 0x7d, 0x92, 0xd3}},
      {8, {0x8e, 0x9a, 0x29, 0x8d, 0x11, 0x95, 0x90, 0x36}},
      {15, {0x56, 0x99, 0x51, 0x2a, 0x6d, 0xd8, 0x20, 0xd3}},
      {63, {0xa8, 0xb3, 0xbb, 0xb7, 0x62, 0x90, 0x19, 0x9d}},
  };
  for (const auto& [length, digest] : cases) {
    EXPECT_EQ(siphash13(kVectorKey, counting_message(length)), digest_bytes(digest)) << length;
  }
}

// The first two arguments are the rounds per message word and the final rounds.
TEST(SipHash, the_same_rounds_code_gives_the_siphash_2_4_vectors) {
  EXPECT_EQ(siphash(2, 4, kVectorKey, counting_message(0)), 0x726fdb47dd0e0e31ULL);
  EXPECT_EQ(siphash(2, 4, kVectorKey, counting_message(15)), 0xa129ca6149be45e5ULL);
  EXPECT_EQ(siphash(2, 4, kVectorKey, counting_message(63)), 0x958a324ceb064572ULL);
}

TEST(SipHash, serials_fall_into_fixed_shards) {
  // Different serials may share a shard, as these two do.
  EXPECT_EQ(shard_of("abc"), 1U);
  EXPECT_EQ(shard_of("emulator-5554"), 1U);
  // The shard is the digest of the serial's bytes and a 0xFF terminator under the zero key.
  const std::vector<std::uint8_t> fed{'a', 'b', 'c', 0xFF};
  EXPECT_EQ(shard_of("abc"), siphash13(SipKey{}, fed) % kShardCount);
  // Leaving out the terminator changes the digest, so it cannot be dropped without moving serials
  // to other shards.
  EXPECT_NE(siphash13(SipKey{}, fed),
            siphash13(SipKey{}, std::vector<std::uint8_t>{'a', 'b', 'c'}));
}

} // namespace
} // namespace kavro::adb

#pragma once

// SipHash with a chosen number of compression and finalisation rounds. The broker spreads phones
// over its shards with SipHash-1-3 under the all-zero key, so that a serial lands in the same
// shard in every run of the program (a per-process random hash would not).

#include <cstdint>
#include <span>
#include <string_view>

namespace kavro::adb {

struct SipKey {
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;
};

// The 64-bit SipHash-c-d digest of `bytes`.
[[nodiscard]] std::uint64_t siphash(int compression_rounds, int finalization_rounds, SipKey key,
                                    std::span<const std::uint8_t> bytes);

[[nodiscard]] inline std::uint64_t siphash13(SipKey key, std::span<const std::uint8_t> bytes) {
  return siphash(1, 3, key, bytes);
}

} // namespace kavro::adb

#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kavro::json::token {

// How many bytes of `text` are commas: counted a byte at a time, they cost half as much as the
// whole read of a byte array. Sixteen bytes at a time where the machine has the vector
// instructions every x86-64 has, else eight.
inline std::size_t count_commas(std::string_view text) {
  std::size_t count = 0;
  std::size_t at = 0;
#if defined(__SSE2__)
  const __m128i commas = _mm_set1_epi8(',');
  while (at + 16 <= text.size()) {
    // One counter a byte lane, each comma subtracting the compare's -1; flushed before a lane
    // can pass 255.
    __m128i lanes = _mm_setzero_si128();
    const std::size_t rounds = std::min<std::size_t>((text.size() - at) / 16, 255);
    for (std::size_t round = 0; round < rounds; ++round, at += 16) {
      const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + at));
      lanes = _mm_sub_epi8(lanes, _mm_cmpeq_epi8(block, commas));
    }
    const __m128i sums = _mm_sad_epu8(lanes, _mm_setzero_si128());
    count += static_cast<std::size_t>(_mm_cvtsi128_si64(sums)) +
             static_cast<std::size_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
  }
#else
  constexpr std::uint64_t kCommas = 0x2C2C2C2C2C2C2C2CULL;
  constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
  for (; at + 8 <= text.size(); at += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, text.data() + at, 8);
    const std::uint64_t x = word ^ kCommas; // a comma became a zero byte
    // The top bit of each byte that is zero, and of no other.
    const std::uint64_t zero = ~(((x & kLow7) + kLow7) | x | kLow7);
    // One bit a zero byte, at the bottom of its byte: the multiplication adds them up in the top
    // byte (a popcount instruction is not there on every machine this builds for).
    count += static_cast<std::size_t>(((zero >> 7) * 0x0101010101010101ULL) >> 56);
  }
#endif
  for (; at < text.size(); ++at)
    count += text[at] == ',';
  return count;
}

} // namespace kavro::json::token

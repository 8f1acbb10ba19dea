// The Annex B splitter over an H.264 byte stream from the phone. The first input byte sets the
// size of the chunks the stream arrives in (1 to 256 bytes); the rest is the stream.

#include "invariant.hpp"
#include "webrtc/annexb.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <span>
#include <utility>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using Units = std::vector<Bytes>;
using kavro::webrtc::split_annexb_nal_units;

// 00 00 01 (length 3) or 00 00 00 01 (length 4) at `at`.
bool is_start_code(std::span<const std::uint8_t> stream, std::size_t at, std::size_t length) {
  if (at + length > stream.size())
    return false;
  for (std::size_t zero = at; zero + 1 < at + length; ++zero) {
    if (stream[zero] != 0)
      return false;
  }
  return stream[at + length - 1] == 1;
}

bool starts_with_start_code(std::span<const std::uint8_t> stream, std::size_t at) {
  return is_start_code(stream, at, 3) || is_start_code(stream, at, 4);
}

struct Split {
  Units units;
  Bytes rest; // the buffer after the last chunk: the unit still open
};

Split split(std::span<const std::uint8_t> stream, std::size_t chunk) {
  Split out;
  for (std::size_t at = 0; at < stream.size(); at += chunk) {
    auto units =
        split_annexb_nal_units(out.rest, stream.subspan(at, std::min(chunk, stream.size() - at)));
    for (auto& unit : units)
      out.units.push_back(std::move(unit));
  }
  return out;
}

// Whether the stream, from `at`, is the units from `index` on, each after a start code of three
// or four bytes (with empty units, i.e. start codes back to back, left out), and then `rest`.
bool accounts_for(std::span<const std::uint8_t> stream, std::size_t at, const Split& split,
                  std::size_t index, std::set<std::pair<std::size_t, std::size_t>>& refuted) {
  if (index == split.units.size() && std::ranges::equal(stream.subspan(at), split.rest))
    return true;
  if (!refuted.insert({at, index}).second)
    return false;
  for (std::size_t length : {std::size_t{3}, std::size_t{4}}) {
    if (!is_start_code(stream, at, length))
      continue;
    const std::size_t body = at + length;
    if (accounts_for(stream, body, split, index, refuted))
      return true;
    if (index < split.units.size()) {
      const Bytes& unit = split.units[index];
      if (body + unit.size() <= stream.size() &&
          std::ranges::equal(stream.subspan(body, unit.size()), unit) &&
          accounts_for(stream, body + unit.size(), split, index + 1, refuted))
        return true;
    }
  }
  return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0)
    return 0;
  const std::size_t chunk = std::size_t{data[0]} + 1;
  const std::span<const std::uint8_t> stream(data + 1, size - 1);

  const Split whole = split(stream, stream.size() + 1);
  // How the stream is cut into chunks does not change the units.
  const Split chunked = split(stream, chunk);
  KAVRO_FUZZ_CHECK(chunked.units == whole.units);

  std::size_t first = 0;
  while (first < stream.size() && !starts_with_start_code(stream, first))
    ++first;
  for (const Split* result : {&whole, &chunked}) {
    for (const Bytes& unit : result->units) {
      KAVRO_FUZZ_CHECK(!unit.empty());
      // A unit ends at the next start code, so none lies inside one.
      for (std::size_t at = 0; at < unit.size(); ++at)
        KAVRO_FUZZ_CHECK(!is_start_code(unit, at, 3));
    }
    if (first == stream.size()) {
      // No start code yet: nothing is complete, and what is kept is the stream's end.
      KAVRO_FUZZ_CHECK(result->units.empty());
      KAVRO_FUZZ_CHECK(
          result->rest.size() <= stream.size() &&
          std::ranges::equal(stream.subspan(stream.size() - result->rest.size()), result->rest));
      continue;
    }
    // Bytes before the first start code are dropped; after it, every byte is a start code, a
    // unit or the open unit kept for the next chunk.
    std::set<std::pair<std::size_t, std::size_t>> refuted;
    KAVRO_FUZZ_CHECK(accounts_for(stream, first, *result, 0, refuted));
  }
  return 0;
}

#include "webrtc/annexb.hpp"

#include <algorithm>
#include <optional>

namespace kavro::webrtc {
namespace {

struct StartCode {
  std::size_t position = 0;
  std::size_t length = 0;
};

// The start code at `at`: the three-byte form is tested first, the four-byte form only where
// four bytes remain.
std::optional<StartCode> start_code_at(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  if (at + 3 > bytes.size() || bytes[at] != 0 || bytes[at + 1] != 0)
    return std::nullopt;
  if (bytes[at + 2] == 1)
    return StartCode{at, 3};
  if (at + 4 <= bytes.size() && bytes[at + 2] == 0 && bytes[at + 3] == 1)
    return StartCode{at, 4};
  return std::nullopt;
}

// The first start code at or after `from`; positions with fewer than three bytes left are not
// tested.
std::optional<StartCode> find_start_code(const std::vector<std::uint8_t>& bytes, std::size_t from) {
  for (std::size_t at = from; at + 3 <= bytes.size(); ++at) {
    if (auto found = start_code_at(bytes, at))
      return found;
  }
  return std::nullopt;
}

} // namespace

std::vector<std::vector<std::uint8_t>> split_annexb_nal_units(std::vector<std::uint8_t>& buffer,
                                                              std::span<const std::uint8_t> chunk) {
  // Every position before `scanned` was tested by earlier calls without finding a start code
  // there (other than the one the buffer begins with): the last three are tested again, since a
  // start code may have been cut by the chunk boundary.
  std::size_t scanned = buffer.size() >= 3 ? buffer.size() - 3 : 0;
  buffer.insert(buffer.end(), chunk.begin(), chunk.end());
  std::vector<std::vector<std::uint8_t>> units;
  if (buffer.size() < 3)
    return units;

  // What the buffer holds starts at `begin`; the bytes before it are erased once, at the end,
  // so that a chunk of many small units costs time linear in its size.
  std::size_t begin = 0;
  while (true) {
    auto first = start_code_at(buffer, begin);
    if (!first) {
      auto found = find_start_code(buffer, std::max(scanned, begin + 1));
      if (!found) {
        if (buffer.size() - begin > kAnnexbBufferLimit) {
          buffer.clear();
          return units;
        }
        break;
      }
      begin = found->position;
      scanned = begin;
      first = found;
    }
    const std::size_t payload = begin + first->length;
    if (buffer.size() - payload < 3)
      break;
    auto next = find_start_code(buffer, std::max(payload, scanned));
    if (!next) {
      // An open unit past the limit is dropped; its last bytes stay because they may begin the
      // start code that ends it.
      if (buffer.size() - begin > kAnnexbBufferLimit)
        begin = buffer.size() - 3;
      break;
    }
    if (next->position > payload) {
      units.emplace_back(buffer.begin() + static_cast<std::ptrdiff_t>(payload),
                         buffer.begin() + static_cast<std::ptrdiff_t>(next->position));
    }
    begin = next->position;
    scanned = begin;
  }
  buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(begin));
  return units;
}

} // namespace kavro::webrtc

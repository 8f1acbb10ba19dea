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

void drop_front(std::vector<std::uint8_t>& bytes, std::size_t count) {
  bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(count));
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

  while (true) {
    auto first = start_code_at(buffer, 0);
    if (!first) {
      auto found = find_start_code(buffer, std::max<std::size_t>(scanned, 1));
      if (!found) {
        if (buffer.size() > kAnnexbBufferLimit)
          buffer.clear();
        return units;
      }
      drop_front(buffer, found->position);
      scanned = 0;
      first = start_code_at(buffer, 0);
    }
    if (buffer.size() - first->length < 3)
      return units;
    auto next = find_start_code(buffer, std::max(first->length, scanned));
    if (!next) {
      // An open unit past the limit is dropped; its last bytes stay because they may begin the
      // start code that ends it.
      if (buffer.size() > kAnnexbBufferLimit)
        drop_front(buffer, buffer.size() - 3);
      return units;
    }
    if (next->position > first->length) {
      units.emplace_back(buffer.begin() + static_cast<std::ptrdiff_t>(first->length),
                         buffer.begin() + static_cast<std::ptrdiff_t>(next->position));
    }
    drop_front(buffer, next->position);
    scanned = 0;
  }
}

} // namespace kavro::webrtc

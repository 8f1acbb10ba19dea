#pragma once

// Which bytes of a file one response carries. The media element of the web view seeks through
// large videos with single "bytes=" ranges; every answer is bounded by kRangeLimit.

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

namespace kavro::shell::media {

// Bytes first..last of the file (both included); `partial` for a 206 answer.
struct ByteSpan {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  bool partial = false;

  // last - first + 1, or 0 for an empty file.
  std::uint64_t length = 0;

  friend bool operator==(const ByteSpan&, const ByteSpan&) = default;
};

// The Range header cannot be satisfied: 416 with "bytes */size".
struct RangeNotSatisfiable {
  friend bool operator==(RangeNotSatisfiable, RangeNotSatisfiable) = default;
};
// No usable range and a GET of a file over the limit: 416 "use byte ranges".
struct RangeRequired {
  friend bool operator==(RangeRequired, RangeRequired) = default;
};

using RangeSelection = std::variant<ByteSpan, RangeNotSatisfiable, RangeRequired>;

// Chooses the bytes for a file of `size` bytes. A header holding any byte other than a tab or a
// visible ASCII character counts as absent.
RangeSelection select_range(const std::optional<std::string>& range_header, std::uint64_t size,
                            bool is_head);

} // namespace kavro::shell::media

/*
 * Turns an optional Range header and a file size into the one span a response carries, or into a
 * refusal. select_range sets aside a header with unusable bytes, parse_range reads the forms
 * "first-last", "first-" and "-suffix", and partial_span cuts the outcome to kRangeLimit.
 */
#include "shell/media_server/detail/byte_range.hpp"

#include "shell/media_server/detail/media_exchange.hpp"

#include <algorithm>
#include <string>

namespace kavro::shell::media {
namespace {

bool usable_header(std::string_view value) {
  return std::ranges::all_of(value, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 0x20 && byte <= 0x7E);
  });
}

// A decimal 64-bit number with an optional leading "+"; none for anything else or overflow.
std::optional<std::uint64_t> parse_number(std::string_view text) {
  if (text.starts_with('+'))
    text.remove_prefix(1);
  if (text.empty())
    return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9')
      return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so the next step cannot wrap: at 1844674407370955161 a further
    // digit 5 still gives the 64-bit maximum, while a 6 is refused.
    if (value > (UINT64_MAX - digit) / 10)
      return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Needs first <= last, or the subtraction wraps. "bytes=0-" on a file of 50000000 bytes becomes
// 0..33554431, and the client asks for the rest with further ranges.
ByteSpan partial_span(std::uint64_t first, std::uint64_t last) {
  // Measured from `first` rather than as first + limit, which wraps for files near 2^64 bytes.
  last = first + std::min(last - first, kRangeLimit - 1);
  return ByteSpan{first, last, true, last - first + 1};
}

std::optional<ByteSpan> parse_range(std::string_view value, std::uint64_t size) {
  constexpr std::string_view prefix = "bytes=";
  if (!value.starts_with(prefix))
    return std::nullopt;
  value.remove_prefix(prefix.size());
  if (value.find(',') != std::string_view::npos)
    return std::nullopt;
  const auto dash = value.find('-');
  if (dash == std::string_view::npos)
    return std::nullopt;
  const std::string_view start_text = value.substr(0, dash);
  const std::string_view end_text = value.substr(dash + 1);

  if (!start_text.empty()) {
    const auto start = parse_number(start_text);
    // For an empty file every start is refused here, so size - 1 below cannot wrap.
    if (!start || *start >= size)
      return std::nullopt;
    std::uint64_t last = size - 1;
    if (!end_text.empty()) {
      const auto end = parse_number(end_text);
      if (!end)
        return std::nullopt;
      // An end past the file is cut to its last byte: "bytes=900-5000" of 1000 bytes gives
      // 900..999.
      last = std::min(last, *end);
    }
    if (last < *start)
      return std::nullopt;
    return partial_span(*start, last);
  }
  if (end_text.empty())
    return std::nullopt;
  const auto suffix = parse_number(end_text);
  if (!suffix || *suffix == 0 || size == 0)
    return std::nullopt;
  // A suffix counts from the end: "bytes=-500" gives 500..999 for 1000 bytes, and the whole file,
  // 0..299, for 300 bytes.
  const std::uint64_t first = *suffix >= size ? 0 : size - *suffix;
  return partial_span(first, size - 1);
}

} // namespace

RangeSelection select_range(const std::optional<std::string>& range_header, std::uint64_t size,
                            bool is_head) {
  // A readable header that parse_range rejects ends in a refusal, even for another unit or several
  // ranges; it does not fall back to the whole file.
  if (range_header && usable_header(*range_header)) {
    if (auto span = parse_range(*range_header, size))
      return *span;
    return RangeNotSatisfiable{};
  }
  if (size > kRangeLimit && !is_head)
    return RangeRequired{};
  // Handled apart because size - 1 would wrap for an empty file.
  if (size == 0)
    return ByteSpan{0, 0, false, 0};
  return ByteSpan{0, size - 1, false, size};
}

} // namespace kavro::shell::media

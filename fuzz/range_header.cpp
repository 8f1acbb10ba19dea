// The Range header of the local media server, which the web view sends with every seek. The
// input is the file size (8 bytes, little-endian), a byte whose lowest bit says HEAD, and the
// header's value.

#include "invariant.hpp"
#include "shell/media_server/detail/byte_range.hpp"
#include "shell/media_server/detail/media_exchange.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace {

using namespace kavro::shell::media;

void check_selection(const RangeSelection& selection, std::uint64_t size, bool is_head) {
  if (const auto* span = std::get_if<ByteSpan>(&selection)) {
    if (span->partial) {
      KAVRO_FUZZ_CHECK(span->first <= span->last && span->last < size);
      KAVRO_FUZZ_CHECK(span->length == span->last - span->first + 1);
      KAVRO_FUZZ_CHECK(span->length <= kRangeLimit);
    } else if (size == 0) {
      KAVRO_FUZZ_CHECK(*span == (ByteSpan{0, 0, false, 0}));
    } else {
      KAVRO_FUZZ_CHECK(span->first == 0 && span->last == size - 1 && span->length == size);
      KAVRO_FUZZ_CHECK(size <= kRangeLimit || is_head);
    }
  } else if (std::holds_alternative<RangeRequired>(selection)) {
    KAVRO_FUZZ_CHECK(size > kRangeLimit && !is_head);
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 9)
    return 0;
  std::uint64_t file_size = 0;
  for (std::size_t at = 0; at < 8; ++at)
    file_size |= std::uint64_t{data[at]} << (8 * at);
  const bool is_head = (data[8] & 1) != 0;
  const std::optional<std::string> header(std::in_place, reinterpret_cast<const char*>(data) + 9,
                                          size - 9);

  const auto selection = select_range(header, file_size, is_head);
  check_selection(selection, file_size, is_head);
  // Without a header the whole file is chosen, or refused for its size; a header never turns a
  // whole-file answer into "use byte ranges".
  const auto without = select_range(std::nullopt, file_size, is_head);
  check_selection(without, file_size, is_head);
  KAVRO_FUZZ_CHECK(!std::holds_alternative<RangeNotSatisfiable>(without));
  if (std::holds_alternative<RangeRequired>(selection))
    KAVRO_FUZZ_CHECK(selection == without);
  return 0;
}

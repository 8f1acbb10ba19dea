// The device messages a phone's server writes back on a control socket (clipboard texts and
// acknowledgements), decoded one after another from the front of the input as the socket reader
// does.

#include "core/text/utf8.hpp"
#include "invariant.hpp"
#include "mirror/detail/device_message_decoder.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>

namespace {

using namespace kavro::mirror;

constexpr std::size_t kClipboardHeader = 5;
constexpr std::size_t kAckSize = 9;

void check_decoded(std::span<const std::uint8_t> buffered, const DecodedDeviceMessage& decoded) {
  KAVRO_FUZZ_CHECK(decoded.consumed > 0 && decoded.consumed <= buffered.size());
  if (const auto* text = std::get_if<DeviceClipboardText>(&decoded.message)) {
    KAVRO_FUZZ_CHECK(text->text.size() <= kMaxDeviceClipboardBytes);
    KAVRO_FUZZ_CHECK(decoded.consumed == kClipboardHeader + text->text.size());
    KAVRO_FUZZ_CHECK(kavro::text::is_valid_utf8(text->text));
  } else {
    KAVRO_FUZZ_CHECK(decoded.consumed == kAckSize);
  }
  // A message is decided by its own bytes: the same bytes alone give the same message, and one
  // byte less is still incomplete.
  const auto own = buffered.first(decoded.consumed);
  const auto alone = decode_device_message(own);
  const auto* again = std::get_if<DecodedDeviceMessage>(&alone);
  KAVRO_FUZZ_CHECK(again != nullptr && again->consumed == decoded.consumed &&
                   again->message == decoded.message);
  const auto shorter = decode_device_message(own.first(own.size() - 1));
  KAVRO_FUZZ_CHECK(std::holds_alternative<DeviceMessageIncomplete>(shorter));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> rest(data, size);
  while (true) {
    const auto outcome = decode_device_message(rest);
    if (const auto* decoded = std::get_if<DecodedDeviceMessage>(&outcome)) {
      check_decoded(rest, *decoded);
      rest = rest.subspan(decoded->consumed);
      continue;
    }
    if (const auto* incomplete = std::get_if<DeviceMessageIncomplete>(&outcome)) {
      KAVRO_FUZZ_CHECK(incomplete->needed > rest.size());
      KAVRO_FUZZ_CHECK(incomplete->needed <= kClipboardHeader + kMaxDeviceClipboardBytes);
    }
    return 0;
  }
}

/*
 * Builds the byte messages of the scrcpy control protocol and checks their inputs. The encoders
 * write fields at fixed offsets and do not check ranges themselves; the separate check functions
 * cover text size, touch duration and coordinates. Numbers go out with the highest byte first.
 */
#include "mirror/control_messages.hpp"

#include <string>

namespace kavro::mirror {
namespace {

// Big-endian writers over a byte range; `at` is the field's offset.
template <class Bytes> void put16(Bytes& bytes, std::size_t at, std::uint16_t value) {
  bytes[at] = static_cast<std::uint8_t>(value >> 8);
  bytes[at + 1] = static_cast<std::uint8_t>(value);
}

template <class Bytes> void put32(Bytes& bytes, std::size_t at, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) {
    // The highest byte comes first: for 0x01020304 the shifts are 24, 16, 8 and 0, giving 01 02 03
    // 04.
    bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * (3 - i)));
  }
}

template <class Bytes> void put64(Bytes& bytes, std::size_t at, std::uint64_t value) {
  for (std::size_t i = 0; i < 8; ++i) {
    bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * (7 - i)));
  }
}

// Header bytes of a text message followed by the text, in a vector of exactly that size.
std::vector<std::uint8_t> with_text(std::size_t header, std::string_view text) {
  std::vector<std::uint8_t> message;
  // Reserved in full first, so adding the text does not reallocate. The header starts as zeros for
  // the caller to fill in.
  message.reserve(header + text.size());
  message.resize(header);
  message.insert(message.end(), text.begin(), text.end());
  return message;
}

} // namespace

std::array<std::uint8_t, 14> encode_inject_keycode(std::uint8_t action, std::uint32_t keycode) {
  // The type, action and keycode take bytes 0 to 5; bytes 6 to 13 stay zero.
  std::array<std::uint8_t, 14> message{};
  message[0] = kInjectKeycode;
  message[1] = action;
  put32(message, 2, keycode);
  return message;
}

std::vector<std::uint8_t> encode_inject_text(std::string_view text) {
  // One type byte and a four-byte length make 5. The length counts bytes, not characters: "hi"
  // gives a message of 7 bytes with length 2.
  auto message = with_text(5, text);
  message[0] = kInjectText;
  put32(message, 1, static_cast<std::uint32_t>(text.size()));
  return message;
}

std::array<std::uint8_t, 32> encode_touch_event(std::uint8_t action, std::uint32_t x,
                                                std::uint32_t y, std::uint16_t width,
                                                std::uint16_t height, std::uint16_t pressure) {
  // The pointer id of a finger that is not a mouse: -2 as a signed 64-bit value.
  constexpr auto kFingerPointer = static_cast<std::uint64_t>(-2);
  // The fields fill bytes 0 to 23 (1 + 1 + 8 + 4 + 4 + 2 + 2 + 2); the last 8 bytes stay zero.
  std::array<std::uint8_t, 32> message{};
  message[0] = kInjectTouchEvent;
  message[1] = action;
  put64(message, 2, kFingerPointer);
  put32(message, 10, x);
  put32(message, 14, y);
  put16(message, 18, width);
  put16(message, 20, height);
  put16(message, 22, pressure);
  return message;
}

std::vector<std::uint8_t> encode_set_clipboard(std::string_view text, std::uint64_t sequence,
                                               bool paste) {
  // The header of 14 is the type (1), sequence (8), paste flag (1) and text length (4), so "ok"
  // gives 16 bytes in all.
  auto message = with_text(14, text);
  message[0] = kSetClipboard;
  put64(message, 1, sequence);
  message[9] = paste ? 1 : 0;
  put32(message, 10, static_cast<std::uint32_t>(text.size()));
  return message;
}

bool control_text_fits(std::string_view text) {
  // Measured in bytes; a text of exactly the maximum still fits, an empty one does not.
  return !text.empty() && text.size() <= kMaxControlTextBytes;
}

ScrcpyResult<void> validate_touch_duration(std::chrono::milliseconds duration) {
  // Both limits are themselves allowed.
  if (duration < kMinTouchDuration || duration > kMaxTouchDuration) {
    return fail(ScrcpyError::process(std::string(kInvalidTouchDuration)));
  }
  return {};
}

ScrcpyResult<void> validate_touch_point(std::uint32_t x, std::uint32_t y) {
  // The values are unsigned, so only the upper bound needs a check; the maximum itself passes.
  if (x > kMaxTouchCoordinate || y > kMaxTouchCoordinate) {
    return fail(ScrcpyError::process(std::string(kInvalidTouchPoint)));
  }
  return {};
}

} // namespace kavro::mirror

#pragma once

// The device messages the server writes back on a control socket, decoded from bytes alone: a
// clipboard text (type 0, a 4-byte big-endian length, the UTF-8 text) or the acknowledgement of a
// SET_CLIPBOARD (type 1, its 8-byte big-endian sequence). No I/O and no shared state, so that
// anything holding bytes (the socket reader, a fuzzer) can drive it.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace kavro::mirror {

inline constexpr std::uint8_t kDeviceClipboard = 0;
inline constexpr std::uint8_t kDeviceAckClipboard = 1;
// Larger than the host's own limit: the phone may hold a long clipboard.
inline constexpr std::size_t kMaxDeviceClipboardBytes = 262144;

inline constexpr std::string_view kClipboardTooLarge = "clipboard-too-large";
inline constexpr std::string_view kClipboardInvalidUtf8 = "clipboard-invalid-utf8";
// Followed by the type's number in decimal.
inline constexpr std::string_view kUnknownDeviceMessage = "unknown-device-message:";

struct DeviceClipboardText {
  std::string text;
  friend bool operator==(const DeviceClipboardText&, const DeviceClipboardText&) = default;
};
struct DeviceClipboardAck {
  std::uint64_t sequence = 0;
  friend bool operator==(const DeviceClipboardAck&, const DeviceClipboardAck&) = default;
};
using DeviceMessage = std::variant<DeviceClipboardText, DeviceClipboardAck>;

// A whole message from the front of the buffer and how many bytes it took.
struct DecodedDeviceMessage {
  DeviceMessage message;
  std::size_t consumed = 0;
};

// The part of a message the buffer ends inside of.
enum class DeviceMessageField { type, clipboard_length, clipboard_text, ack_sequence };

// The buffer holds only the start of a message: decoding goes on once it holds `needed` bytes
// (counted from its front), which is never more than one message.
struct DeviceMessageIncomplete {
  DeviceMessageField field = DeviceMessageField::type;
  std::size_t needed = 0;
};

// A message that breaks the rules; nothing after it can be read. `reason` is one of the texts
// above.
struct DeviceMessageRefused {
  std::string reason;
};

using DeviceMessageDecode =
    std::variant<DecodedDeviceMessage, DeviceMessageIncomplete, DeviceMessageRefused>;

// The first message in `buffered`. A clipboard length over kMaxDeviceClipboardBytes is refused as
// soon as the length is there, before any of the text, so a reader never holds more than one
// message of at most 5 + kMaxDeviceClipboardBytes bytes.
[[nodiscard]] DeviceMessageDecode decode_device_message(std::span<const std::uint8_t> buffered);

} // namespace kavro::mirror

/*
 * Turns the bytes at the front of a buffer into one device message, a request for more bytes, or a
 * refusal. decode_device_message picks the decoder by the first byte and hands on the buffer with
 * that byte still in place, so sizes and offsets count from the front of the message. Nothing is
 * remembered between calls: after an incomplete result the caller passes the same bytes again with
 * more behind them.
 */
#include "mirror/detail/device_message_decoder.hpp"

#include "core/text/utf8.hpp"

#include <fmt/format.h>

namespace kavro::mirror {
namespace {

constexpr std::size_t kTypeBytes = 1;
constexpr std::size_t kClipboardLengthBytes = 4;
constexpr std::size_t kAckSequenceBytes = 8;

// Moves the value up eight bits for each byte, so 00 00 01 02 gives 258. More than eight bytes
// would push the first ones out.
std::uint64_t big_endian(std::span<const std::uint8_t> bytes) {
  std::uint64_t value = 0;
  for (const std::uint8_t byte : bytes)
    value = (value << 8) | byte;
  return value;
}

DeviceMessageDecode decode_clipboard(std::span<const std::uint8_t> buffered) {
  constexpr std::size_t header = kTypeBytes + kClipboardLengthBytes;
  if (buffered.size() < header)
    return DeviceMessageIncomplete{DeviceMessageField::clipboard_length, header};
  const std::uint64_t length = big_endian(buffered.subspan(kTypeBytes, kClipboardLengthBytes));
  if (length > kMaxDeviceClipboardBytes)
    return DeviceMessageRefused{std::string(kClipboardTooLarge)};
  // The limit check above keeps this sum at 262149 or less, so it cannot overflow. A length of 3
  // makes a whole of 8.
  const std::size_t whole = header + static_cast<std::size_t>(length);
  if (buffered.size() < whole)
    return DeviceMessageIncomplete{DeviceMessageField::clipboard_text, whole};
  const auto bytes = buffered.subspan(header, static_cast<std::size_t>(length));
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // Checked only once the whole text is there, since a part could end inside a character.
  if (!text::is_valid_utf8(text))
    return DeviceMessageRefused{std::string(kClipboardInvalidUtf8)};
  return DecodedDeviceMessage{DeviceClipboardText{std::string(text)}, whole};
}

DeviceMessageDecode decode_ack(std::span<const std::uint8_t> buffered) {
  constexpr std::size_t whole = kTypeBytes + kAckSequenceBytes;
  if (buffered.size() < whole)
    return DeviceMessageIncomplete{DeviceMessageField::ack_sequence, whole};
  return DecodedDeviceMessage{
      DeviceClipboardAck{big_endian(buffered.subspan(kTypeBytes, kAckSequenceBytes))}, whole};
}

} // namespace

DeviceMessageDecode decode_device_message(std::span<const std::uint8_t> buffered) {
  if (buffered.empty())
    return DeviceMessageIncomplete{DeviceMessageField::type, kTypeBytes};
  switch (buffered.front()) {
  case kDeviceClipboard:
    return decode_clipboard(buffered);
  case kDeviceAckClipboard:
    return decode_ack(buffered);
  default:
    return DeviceMessageRefused{fmt::format("{}{}", kUnknownDeviceMessage, buffered.front())};
  }
}

} // namespace kavro::mirror

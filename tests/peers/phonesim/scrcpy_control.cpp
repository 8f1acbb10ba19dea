/*
 * Turns bytes from blocking stream sockets into control messages and builds the byte strings that
 * go back, with binary numbers in big-endian order. Reading starts with one type byte, which
 * decides how many fixed bytes follow; for text, those bytes also give the length of the rest. The
 * raw bytes gather in the message itself, so fields are addressed by their offset from the type
 * byte. The builders do no I/O and only return strings.
 */
#include "tests/peers/phonesim/scrcpy_control.hpp"

#include <cerrno>
#include <fmt/format.h>
#include <sys/socket.h>

namespace kavro::phonesim::scrcpy {
namespace {

// The cast to an unsigned byte matters where char is signed: 0xFF would otherwise widen to all
// ones and spoil the higher bytes. Bytes 01 02 give 258.
std::uint64_t big_endian(const char* bytes, std::size_t size) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < size; ++i) {
    value = (value << 8) | static_cast<std::uint8_t>(bytes[i]);
  }
  return value;
}

// Highest byte first, keeping the low `size` bytes of the value: 258 in 4 bytes becomes 00 00 01
// 02.
void append_big_endian(std::string& out, std::uint64_t value, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(static_cast<char>(value >> (8 * (size - 1 - i))));
  }
}

// Reads `size` more bytes onto the message; false when the stream ended first.
bool take(int fd, ControlMessage& message, std::size_t size) {
  // The old size is the write offset; the data pointer is taken only after the resize, which may
  // move the buffer.
  const std::size_t at = message.bytes.size();
  message.bytes.resize(at + size);
  return read_exact_fd(fd, message.bytes.data() + at, size);
}

std::uint64_t field(const ControlMessage& message, std::size_t offset, std::size_t size) {
  return big_endian(message.bytes.data() + offset, size);
}

// The text whose 4-byte length stands at `length_at`, read onto the message.
bool take_text(int fd, ControlMessage& message, std::size_t length_at) {
  const auto length = static_cast<std::size_t>(field(message, length_at, 4));
  if (!take(fd, message, length)) {
    return false;
  }
  // Takes everything after the length, so the length must be the last fixed field read so far. A
  // zero length reads nothing and leaves an empty text.
  message.text = message.bytes.substr(length_at + 4);
  return true;
}

} // namespace

// One recv may return only part of what was asked for, so it repeats until `size` bytes are in; a
// zero size succeeds without touching the socket.
bool read_exact_fd(int fd, char* into, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::recv(fd, into + done, size - done, 0);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool write_all_fd(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// `unknown_type` is written only for an unknown type, so the caller must pass it empty to tell
// that case from a closed stream.
std::optional<ControlMessage> read_control_message(int fd, std::optional<int>& unknown_type) {
  ControlMessage message;
  if (!take(fd, message, 1)) {
    return std::nullopt;
  }
  message.type = static_cast<std::uint8_t>(message.bytes[0]);
  switch (message.type) {
  case 0: // INJECT_KEYCODE
    if (!take(fd, message, 13)) {
      return std::nullopt;
    }
    message.action = static_cast<std::uint8_t>(message.bytes[1]);
    message.keycode = static_cast<std::uint32_t>(field(message, 2, 4));
    message.repeat = static_cast<std::uint32_t>(field(message, 6, 4));
    message.meta_state = static_cast<std::uint32_t>(field(message, 10, 4));
    return message;
  case 1: // INJECT_TEXT
    if (!take(fd, message, 4) || !take_text(fd, message, 1)) {
      return std::nullopt;
    }
    return message;
  case 2: // INJECT_TOUCH_EVENT
    // With the type byte this makes 32 bytes; the last eight, from offset 24, are kept in `bytes`
    // but not decoded.
    if (!take(fd, message, 31)) {
      return std::nullopt;
    }
    message.action = static_cast<std::uint8_t>(message.bytes[1]);
    message.pointer_id = static_cast<std::int64_t>(field(message, 2, 8));
    message.x = static_cast<std::uint32_t>(field(message, 10, 4));
    message.y = static_cast<std::uint32_t>(field(message, 14, 4));
    message.width = static_cast<std::uint16_t>(field(message, 18, 2));
    message.height = static_cast<std::uint16_t>(field(message, 20, 2));
    message.pressure = static_cast<std::uint16_t>(field(message, 22, 2));
    return message;
  case 9: // SET_CLIPBOARD
    // Offsets: sequence 1 to 8, paste flag 9, text length 10 to 13, text from 14.
    if (!take(fd, message, 13) || !take_text(fd, message, 10)) {
      return std::nullopt;
    }
    message.sequence = field(message, 1, 8);
    message.paste = message.bytes[9] != 0;
    return message;
  case 11: // ROTATE_DEVICE
    return message;
  default:
    unknown_type = message.type;
    return std::nullopt;
  }
}

std::string device_clipboard_message(std::string_view text) {
  std::string message(1, '\0');
  append_big_endian(message, text.size(), 4);
  message.append(text);
  return message;
}

std::string clipboard_ack_message(std::uint64_t sequence) {
  std::string message(1, '\1');
  append_big_endian(message, sequence, 8);
  return message;
}

std::string audio_frame(std::uint64_t pts, std::string_view packet) {
  std::string frame;
  append_big_endian(frame, pts, 8);
  append_big_endian(frame, packet.size(), 4);
  frame.append(packet);
  return frame;
}

// Collects both sides in one pass, so video encoders come first whatever their order in the input;
// both headings appear even with no encoders.
std::string encoder_listing(const std::vector<Encoder>& encoders) {
  std::string video = "[server] INFO: List of video encoders:\n";
  std::string audio = "[server] INFO: List of audio encoders:\n";
  for (const auto& encoder : encoders) {
    const std::string quote = encoder.quote != 0 ? std::string(1, encoder.quote) : std::string();
    const std::string mark = encoder.kind.empty() ? std::string() : "(" + encoder.kind + ")";
    const char* side = encoder.audio ? "audio" : "video";
    (encoder.audio ? audio : video) +=
        fmt::format("    --{}-codec={} --{}-encoder={}{}{}    {}\n", side, encoder.codec, side,
                    quote, encoder.name, quote, mark);
  }
  return video + audio;
}

} // namespace kavro::phonesim::scrcpy

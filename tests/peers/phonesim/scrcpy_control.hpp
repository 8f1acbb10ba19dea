#pragma once

// The emulated scrcpy server's wire: control messages read from a socket, device messages
// written back, on plain blocking descriptors of the phone's handler threads.

#include "tests/peers/phonesim/scrcpy_server.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kavro::phonesim::scrcpy {

// Exactly `size` bytes; false at the end of the stream or on an error.
bool read_exact_fd(int fd, char* into, std::size_t size);
// Everything, with MSG_NOSIGNAL; false on an error.
bool write_all_fd(int fd, std::string_view bytes);

// The next control message; none at the end of the stream, on an error, or for a type the
// server does not know (its type byte is then in `unknown_type`).
std::optional<ControlMessage> read_control_message(int fd, std::optional<int>& unknown_type);

// Device messages: the phone's clipboard, the acknowledgement of a SET_CLIPBOARD.
std::string device_clipboard_message(std::string_view text);
std::string clipboard_ack_message(std::uint64_t sequence);

// The 12-byte frame header of the audio stream (presentation time, packet size) and the packet.
std::string audio_frame(std::uint64_t pts, std::string_view packet);

// The encoder listing as the server prints it.
std::string encoder_listing(const std::vector<Encoder>& encoders);

} // namespace kavro::phonesim::scrcpy

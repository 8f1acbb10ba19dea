/*
 * Turns packets into wire bytes and reads their headers back. All integers pass through append_u32
 * and read_u32, which shift byte by byte, so the result does not depend on the host's byte order.
 */
#include "tests/peers/phonesim/packet.hpp"

namespace kavro::phonesim {

void append_u32(std::string& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) {
    out.push_back(static_cast<char>((value >> shift) & 0xff));
  }
}

void append_u64(std::string& out, std::uint64_t value) {
  append_u32(out, static_cast<std::uint32_t>(value));
  append_u32(out, static_cast<std::uint32_t>(value >> 32));
}

std::uint32_t read_u32(const char* bytes) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) {
    // The cast stops a signed char such as 0xff from spreading its sign bits. Bytes 01 02 00 00
    // give 0x0201, or 513.
    value = (value << 8) | static_cast<std::uint8_t>(bytes[i]);
  }
  return value;
}

std::string encode_packet(const Packet& packet) {
  std::uint32_t checksum = 0;
  for (const char byte : packet.payload) {
    checksum += static_cast<std::uint8_t>(byte);
  }
  std::string out;
  out.reserve(kHeaderSize + packet.payload.size());
  append_u32(out, packet.command);
  append_u32(out, packet.arg0);
  append_u32(out, packet.arg1);
  append_u32(out, static_cast<std::uint32_t>(packet.payload.size()));
  append_u32(out, checksum);
  append_u32(out, packet.command ^ 0xffffffffU);
  out += packet.payload;
  return out;
}

std::optional<Header> decode_header(const std::array<std::uint8_t, kHeaderSize>& raw) {
  const auto* bytes = reinterpret_cast<const char*>(raw.data());
  Header header{read_u32(bytes), read_u32(bytes + 4), read_u32(bytes + 8), read_u32(bytes + 12)};
  // The magic at offset 20 is the command with all bits flipped: 0x4e584e43 needs 0xb1a7b1bc.
  if (read_u32(bytes + 20) != (header.command ^ 0xffffffffU)) {
    return std::nullopt;
  }
  return header;
}

} // namespace kavro::phonesim

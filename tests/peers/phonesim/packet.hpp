#pragma once

// The ADB transport's packet: a 24-byte little-endian header and a payload.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace kavro::phonesim {

constexpr std::uint32_t kCommandCnxn = 0x4e584e43;
constexpr std::uint32_t kCommandAuth = 0x48545541;
constexpr std::uint32_t kCommandOpen = 0x4e45504f;
constexpr std::uint32_t kCommandOkay = 0x59414b4f;
constexpr std::uint32_t kCommandClse = 0x45534c43;
constexpr std::uint32_t kCommandWrte = 0x45545257;

constexpr std::uint32_t kProtocolVersion = 0x01000001;
constexpr std::uint32_t kMaxPayload = 256 * 1024; // what the phone offers in its CNXN
constexpr std::uint32_t kLargestPayloadAccepted = 1024 * 1024;
constexpr std::size_t kHeaderSize = 24;

// AUTH packet kinds.
constexpr std::uint32_t kAuthToken = 1;
constexpr std::uint32_t kAuthSignature = 2;
constexpr std::uint32_t kAuthPublicKey = 3;

struct Packet {
  std::uint32_t command = 0;
  std::uint32_t arg0 = 0;
  std::uint32_t arg1 = 0;
  std::string payload;
};

struct Header {
  std::uint32_t command = 0;
  std::uint32_t arg0 = 0;
  std::uint32_t arg1 = 0;
  std::uint32_t length = 0;
};

// Header and payload as they go on the wire.
[[nodiscard]] std::string encode_packet(const Packet& packet);
// None when the magic does not match the command.
[[nodiscard]] std::optional<Header> decode_header(const std::array<std::uint8_t, kHeaderSize>& raw);

// Little-endian 32-bit fields, shared by the packet header, shell v2 and sync framing.
void append_u32(std::string& out, std::uint32_t value);
void append_u64(std::string& out, std::uint64_t value);
[[nodiscard]] std::uint32_t read_u32(const char* bytes);

} // namespace kavro::phonesim

/*
 * Converts between bytes and Base64 through 24-bit groups: three bytes make four 6-bit characters,
 * and the reverse. The decoding table is built at compile time from the encoder's alphabet, so the
 * two directions cannot drift apart. Decoding checks the length, sets the padding aside, reads
 * whole groups and finishes with the partial one.
 */
#include "core/text/base64.hpp"

#include <array>
#include <fmt/format.h>

namespace kavro::text {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Cannot be mistaken for a decoded value, since those run from 0 to 63.
constexpr std::uint8_t kNotInAlphabet = 0xFF;

constexpr std::array<std::uint8_t, 256> make_decode_table() {
  std::array<std::uint8_t, 256> table{};
  table.fill(kNotInAlphabet);
  for (std::uint8_t value = 0; value < 64; ++value) {
    table[static_cast<unsigned char>(kAlphabet[value])] = value;
  }
  return table;
}

constexpr std::array<std::uint8_t, 256> kDecodeTable = make_decode_table();

} // namespace

std::string encode_base64(std::span<const std::uint8_t> bytes) {
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t group = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out.push_back(kAlphabet[(group >> 18) & 0x3F]);
    out.push_back(kAlphabet[(group >> 12) & 0x3F]);
    out.push_back(kAlphabet[(group >> 6) & 0x3F]);
    out.push_back(kAlphabet[group & 0x3F]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // One or two bytes are left, and the missing ones count as zero bits. The single byte 0x4D
    // gives the values 19 and 16, written "TQ==".
    const std::uint32_t group = (bytes[i] << 16) | (rest == 2 ? bytes[i + 1] << 8 : 0);
    out.push_back(kAlphabet[(group >> 18) & 0x3F]);
    out.push_back(kAlphabet[(group >> 12) & 0x3F]);
    out.push_back(rest == 2 ? kAlphabet[(group >> 6) & 0x3F] : '=');
    out.push_back('=');
  }
  return out;
}

std::string encode_base64(std::string_view bytes) {
  return encode_base64(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Result<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
  // Empty text passes this check and decodes to no bytes.
  if (text.size() % 4 != 0)
    return fail(kBase64InvalidLength);
  std::size_t padding = 0;
  // At most two "=" are set aside. In "A===" a third stays in `data`, and the loop reports it as
  // misplaced padding at offset 1.
  if (text.ends_with("==")) {
    padding = 2;
  } else if (text.ends_with('=')) {
    padding = 1;
  }
  const std::string_view data = text.substr(0, text.size() - padding);

  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t group = 0;
  for (std::size_t i = 0; i < data.size(); ++i) {
    const std::uint8_t value = kDecodeTable[static_cast<unsigned char>(data[i])];
    if (value == kNotInAlphabet) {
      const std::string_view reason =
          data[i] == '=' ? kBase64InvalidPadding : kBase64InvalidCharacter;
      return fail(fmt::format("{} at offset {}", reason, i));
    }
    group = (group << 6) | value;
    // Four characters fill 24 bits. The reset leaves `group` holding only the bits of an
    // unfinished group when the loop ends.
    if (i % 4 == 3) {
      out.push_back(static_cast<std::uint8_t>(group >> 16));
      out.push_back(static_cast<std::uint8_t>(group >> 8));
      out.push_back(static_cast<std::uint8_t>(group));
      group = 0;
    }
  }
  // The last quantum: two characters give one byte (4 unused bits), three give two (2 unused).
  if (padding == 2) {
    // "TQ==" leaves 0x4D0, whose low four bits are zero, and gives 0x4D. "TR==" leaves 0x4D1 and
    // is refused, as it would be a second spelling of the same byte.
    if ((group & 0x0F) != 0)
      return fail(kBase64NonZeroTrailingBits);
    out.push_back(static_cast<std::uint8_t>(group >> 4));
  } else if (padding == 1) {
    if ((group & 0x03) != 0)
      return fail(kBase64NonZeroTrailingBits);
    // Three characters hold 18 bits: two bytes above the two unused bits.
    out.push_back(static_cast<std::uint8_t>(group >> 10));
    out.push_back(static_cast<std::uint8_t>(group >> 2));
  }
  return out;
}

} // namespace kavro::text

/*
 * Makes, reads and writes UUIDs as 16 bytes in the order of their digits. The two group tables
 * describe the hyphenated form once for the parser, the fault texts and the writer, so they must
 * change together. Parsing picks one form by length and fills the bytes; only when that fails is
 * the text scanned a second time to word the fault. New UUIDs take kernel random bytes, with
 * OpenSSL as the fallback.
 */
#include "core/uuid.hpp"

#include "core/text/hex.hpp"
#include "core/text/utf8.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <openssl/rand.h>
#include <sys/random.h>

namespace kavro {
namespace {

constexpr std::string_view kUrnPrefix = "urn:uuid:";
// Where each hyphen-separated group starts in the 36-character form.
constexpr std::array<std::size_t, 5> kGroupStarts = {0, 9, 14, 19, 24};
// The lengths add up to 32 digits, and with four hyphens to 36 characters. All are even, so no
// byte is split between two groups.
constexpr std::array<std::size_t, 5> kGroupLengths = {8, 4, 4, 4, 12};

// getrandom may be interrupted by a signal or return fewer bytes than asked, so the loop goes on
// from what is filled. After a failure the buffer may be partly written.
bool fill_from_kernel(std::uint8_t* out, std::size_t size) {
  std::size_t filled = 0;
  while (filled < size) {
    const ssize_t got = getrandom(out + filled, size - filled, 0);
    if (got < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    filled += static_cast<std::size_t>(got);
  }
  return true;
}

// Writes one byte for two digits, so `out` needs room for half the length; an odd last digit would
// be ignored. A bad digit leaves the earlier bytes written, so callers must drop the buffer on
// false.
bool read_hex_pairs(std::string_view digits, std::uint8_t* out) {
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
    const auto high = text::hex_digit_value(digits[i]);
    const auto low = text::hex_digit_value(digits[i + 1]);
    if (!high || !low)
      return false;
    *out++ = static_cast<std::uint8_t>((*high << 4) | *low);
  }
  return true;
}

bool parse_simple(std::string_view text, Uuid::Bytes& bytes) {
  return text.size() == 32 && read_hex_pairs(text, bytes.data());
}

bool parse_hyphenated(std::string_view text, Uuid::Bytes& bytes) {
  if (text.size() != 36)
    return false;
  std::uint8_t* out = bytes.data();
  for (std::size_t group = 0; group < kGroupStarts.size(); ++group) {
    const std::size_t end = kGroupStarts[group] + kGroupLengths[group];
    // Hyphens are due at 8, 13, 18 and 23. The last group ends at 36, the size of the text, and
    // has none after it.
    if (end < text.size() && text[end] != '-')
      return false;
    if (!read_hex_pairs(text.substr(kGroupStarts[group], kGroupLengths[group]), out)) {
      return false;
    }
    out += kGroupLengths[group] / 2;
  }
  return true;
}

// The first fault of a text that did not parse, worded as the usual UUID parsers word it so that
// messages read the same across the system's programs.
std::string describe_fault(std::string_view input) {
  // Comes first so that the scan below steps over whole characters and the message can quote the
  // one it found.
  if (!text::is_valid_utf8(input))
    return "non-UTF8 input";
  std::string_view body = input;
  // What was cut off in front, added back so that positions count bytes of the whole input from 1:
  // in "{0g}" the "g" is at index 1 of the body and is reported at 3.
  std::size_t offset = 0;
  bool simple = false;
  if (input.size() >= 2 && input.front() == '{' && input.back() == '}') {
    body = input.substr(1, input.size() - 2);
    offset = 1;
  } else if (input.starts_with(kUrnPrefix)) {
    body = input.substr(kUrnPrefix.size());
    offset = kUrnPrefix.size();
  } else {
    simple = true;
  }

  std::size_t hyphens = 0;
  std::array<std::size_t, 4> hyphen_positions{};
  for (std::size_t index = 0; index < body.size();) {
    const text::DecodedScalar decoded = text::decode_scalar(body, index);
    const char byte = body[index];
    if (decoded.length == 1 && byte == '-') {
      // Hyphens past the fourth are counted for the group message but not stored, which keeps the
      // write inside the array.
      if (hyphens < hyphen_positions.size())
        hyphen_positions[hyphens] = index;
      ++hyphens;
    } else if (decoded.length > 1 || !text::hex_digit_value(byte)) {
      return fmt::format("invalid character: expected an optional prefix of `urn:uuid:` followed "
                         "by [0-9a-fA-F-], found `{}` at {}",
                         body.substr(index, decoded.length), index + offset + 1);
    }
    index += decoded.length;
  }

  if (hyphens == 0 && simple) {
    return fmt::format("invalid length: expected length 32 for simple format, found {}",
                       input.size());
  }
  if (hyphens != 4)
    return fmt::format("invalid group count: expected 5, found {}", hyphens + 1);
  for (std::size_t group = 0; group < hyphen_positions.size(); ++group) {
    // A hyphen at index 7 instead of 8 reports group 0 with 7 digits. Since the earlier groups
    // have passed by then, the subtraction in the message cannot go below zero.
    if (hyphen_positions[group] != kGroupStarts[group + 1] - 1) {
      return fmt::format("invalid group length in group {}: expected {}, found {}", group,
                         kGroupLengths[group], hyphen_positions[group] - kGroupStarts[group]);
    }
  }
  // The first four groups are right, so the last one is too long; its length is counted over the
  // whole input, as the common parsers count it.
  return fmt::format("invalid group length in group 4: expected 12, found {}",
                     input.size() - kGroupStarts[4]);
}

} // namespace

Uuid Uuid::new_v4() {
  Bytes bytes{};
  // OpenSSL is asked only when the kernel call fails, and it overwrites the whole buffer,
  // including anything partly filled.
  if (!fill_from_kernel(bytes.data(), bytes.size()) &&
      RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    std::fprintf(stderr, "fatal: no system random source for a UUID\n");
    std::abort();
  }
  // These two lines fix six bits and leave 122 random: 0xAB in byte 6 becomes 0x4B, and 0xFF in
  // byte 8 becomes 0xBF.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40); // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80); // RFC 4122 variant
  return Uuid(bytes);
}

// Each accepted length belongs to one form: 38 is 36 plus two braces and 45 is 36 plus the nine
// characters of the prefix. The prefix is matched in lower case only.
Result<Uuid> Uuid::parse(std::string_view text) {
  Bytes bytes{};
  bool parsed = false;
  if (text.size() == 32) {
    parsed = parse_simple(text, bytes);
  } else if (text.size() == 36) {
    parsed = parse_hyphenated(text, bytes);
  } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    parsed = parse_hyphenated(text.substr(1, 36), bytes);
  } else if (text.size() == 45 && text.starts_with(kUrnPrefix)) {
    parsed = parse_hyphenated(text.substr(kUrnPrefix.size()), bytes);
  }
  if (!parsed)
    return fail(describe_fault(text));
  return Uuid(bytes);
}

bool Uuid::is_nil() const {
  return std::all_of(bytes_.begin(), bytes_.end(), [](std::uint8_t b) { return b == 0; });
}

std::string Uuid::to_simple_string() const {
  return text::to_hex(bytes_);
}

std::string Uuid::to_string() const {
  const std::string digits = to_simple_string();
  std::string out;
  out.reserve(36);
  for (std::size_t group = 0; group < kGroupStarts.size(); ++group) {
    if (group > 0)
      out.push_back('-');
    // The table counts hyphens and `digits` has none, so the number of hyphens before the group is
    // taken off: 0, 8, 12, 16, 20.
    out.append(digits, kGroupStarts[group] - group, kGroupLengths[group]);
  }
  return out;
}

} // namespace kavro

// Folds both halves into one word. Multiplying the low half by an odd number loses no bits and
// keeps UUIDs with two equal halves from all folding to zero. The value depends on the machine's
// byte order, so it should not be stored or sent.
std::size_t std::hash<kavro::Uuid>::operator()(const kavro::Uuid& uuid) const noexcept {
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  std::memcpy(&high, uuid.bytes().data(), sizeof high);
  std::memcpy(&low, uuid.bytes().data() + sizeof high, sizeof low);
  return std::hash<std::uint64_t>{}(high ^ (low * 0x9E3779B97F4A7C15ULL));
}

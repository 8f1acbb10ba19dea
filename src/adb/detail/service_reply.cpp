/*
 * Decides from the bytes held so far how an ADB service reply stands. Nothing is remembered
 * between calls: decoding starts at the first byte each time, so the caller keeps the bytes, reads
 * up to the returned total and calls again.
 */
#include "adb/detail/service_reply.hpp"

#include "core/text/utf8.hpp"

#include <charconv>
#include <optional>
#include <string>

namespace kavro::adb {
namespace {

constexpr std::size_t kStatusBytes = 4;
constexpr std::size_t kLengthBytes = 4;

// Four hexadecimal digits of either case, as an unsigned number may be written (a leading "+"
// is accepted; no other sign and no blanks).
std::optional<std::size_t> failure_length(std::string_view field) {
  if (!text::is_valid_utf8(field))
    return std::nullopt;
  std::string_view digits = field;
  // `from_chars` takes no plus sign itself, so one is removed here: "+01F" gives 31.
  if (digits.starts_with('+'))
    digits.remove_prefix(1);
  if (digits.empty())
    return std::nullopt;
  unsigned value = 0;
  const auto* end = digits.data() + digits.size();
  const auto parsed = std::from_chars(digits.data(), end, value, 16);
  // Parsing stops at the first character that is no digit: "12G4" reads as 0x12, and the unreached
  // end refuses it.
  if (parsed.ec != std::errc{} || parsed.ptr != end)
    return std::nullopt;
  return value;
}

} // namespace

ServiceReplyStep decode_service_reply(std::string_view received) {
  if (received.size() < kStatusBytes)
    return ServiceReplyNeedsBytes{kStatusBytes};
  const std::string_view word = received.substr(0, kStatusBytes);
  if (word == "OKAY")
    return AdbResult<void>{};
  if (word != "FAIL")
    return fail(AdbError::failed(std::string(kInvalidServerResponse)));

  constexpr std::size_t header = kStatusBytes + kLengthBytes;
  if (received.size() < header)
    return ServiceReplyNeedsBytes{header};
  const auto length = failure_length(received.substr(kStatusBytes, kLengthBytes));
  if (!length)
    return fail(AdbError::failed(std::string(kInvalidFailureResponse)));
  // At least 8 bytes are held here, so the subtraction cannot wrap. "FAIL0005" asks for 8 + 5 =
  // 13.
  if (received.size() - header < *length)
    return ServiceReplyNeedsBytes{header + *length};
  const std::string decoded = text::decode_utf8_lossy(received.substr(header, *length));
  return fail(AdbError::failed(std::string(text::trim(decoded))));
}

} // namespace kavro::adb

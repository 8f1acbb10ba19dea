#pragma once

// The reply of an ADB server to one service request, decoded from the bytes read so far: OKAY,
// or FAIL with four hexadecimal digits of length and the message. The reply is read in steps of
// known length, never past its end, because after OKAY the connection carries the service.

#include "adb/adb_error.hpp"

#include <cstddef>
#include <string_view>
#include <variant>

namespace kavro::adb {

inline constexpr std::string_view kInvalidServerResponse = "invalid ADB server response";
inline constexpr std::string_view kInvalidFailureResponse = "invalid ADB failure response";

// The reply is not complete: read until `total` bytes of it are held (more than are now).
struct ServiceReplyNeedsBytes {
  std::size_t total = 0;
  friend bool operator==(const ServiceReplyNeedsBytes&, const ServiceReplyNeedsBytes&) = default;
};

using ServiceReplyStep = std::variant<ServiceReplyNeedsBytes, AdbResult<void>>;

// What `received`, the reply's first bytes, says: more bytes needed, or the outcome (FAIL gives
// `Failed` with the server's message, lossily decoded and trimmed). Bytes past the reply's end
// are not looked at.
ServiceReplyStep decode_service_reply(std::string_view received);

} // namespace kavro::adb

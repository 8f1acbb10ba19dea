#pragma once

// Setting a phone's clipboard without its persistent session: a short-lived control-only server
// for this one write, its acknowledgement awaited, the server stopped, then the paste key.
// Nothing of the server outlives the call.

#include "mirror/placement.hpp"
#include "mirror/scrcpy_error.hpp"
#include "mirror/socket_io.hpp"

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace kavro::mirror {

inline constexpr std::string_view kClipboardControlUnavailable =
    "Android clipboard control is unavailable";
inline constexpr std::string_view kClipboardControlNotReady =
    "Android clipboard control did not become ready";
inline constexpr std::string_view kClipboardAckTimedOut = "clipboard acknowledgement timed out";
inline constexpr std::string_view kInvalidClipboardAck = "invalid scrcpy clipboard acknowledgement";

// The waits of one temporary server; tests shorten them.
struct TemporaryClipboardLimits {
  // Counted from the spawn of the server.
  std::chrono::nanoseconds readiness = std::chrono::seconds(10);
  std::chrono::nanoseconds retry_pause = std::chrono::milliseconds(100);
  std::chrono::nanoseconds byte_wait = std::chrono::seconds(1);
  std::chrono::nanoseconds exchange = std::chrono::seconds(5);
  // Between the exchange and the server's stop, so the server can act on the message.
  std::chrono::nanoseconds linger = std::chrono::milliseconds(150);
};

// Writes SET_CLIPBOARD and reads the 9-byte acknowledgement (type 1 and `sequence`), all within
// `limit`; any other answer is the I/O error kInvalidClipboardAck.
boost::asio::awaitable<TimedStatus>
send_clipboard_and_await_ack(tcp::socket& connection, std::span<const std::uint8_t> message,
                             std::uint64_t sequence, std::chrono::nanoseconds limit);

boost::asio::awaitable<ScrcpyResult<void>>
set_clipboard_via_temporary_server(ScrcpyServerPushLocks& push_locks, adb::AdbTool adb,
                                   std::filesystem::path server_path, std::string serial,
                                   std::string text, TemporaryClipboardLimits limits = {});

} // namespace kavro::mirror

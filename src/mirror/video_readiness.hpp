#pragma once

// Waiting for a started video server behind its forward until its first stream byte is there,
// and the engine's read and non-waiting write on a server socket.

#include "core/process/child.hpp"
#include "mirror/scrcpy_error.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace kavro::mirror {

inline constexpr std::string_view kExitedBeforeStreaming = "scrcpy server exited before streaming";
inline constexpr std::string_view kNoVideoBytes = "ADB tunnel opened but no video bytes arrived";
inline constexpr std::string_view kExitedBeforeFirstFrame =
    "scrcpy server exited before its first video frame";

// Connects to `address` again and again (every 100 ms) while the server runs, until a connection
// has a byte to read; that byte is left in the socket, so the caller's stream starts with it.
// The server is only queried; on failure the caller stops it and removes the forward.
boost::asio::awaitable<ScrcpyResult<boost::asio::ip::tcp::socket>>
wait_for_video_stream(std::chrono::nanoseconds startup_timeout,
                      boost::asio::ip::tcp::endpoint address, const process::Child& server);

// Waits until the socket is readable and reads what is there, at most the buffer's size; 0 when
// the peer has closed.
boost::asio::awaitable<ScrcpyResult<std::size_t>>
read_scrcpy_socket(boost::asio::ip::tcp::socket& socket, std::span<std::uint8_t> buffer);

// Until the socket is readable, has ended or has failed, taking nothing: a wait that loses a
// race against other inputs drops no stream byte, and the read that follows tells which it was.
boost::asio::awaitable<void> wait_scrcpy_socket_readable(boost::asio::ip::tcp::socket& socket);

// One read attempt that does not wait: how many bytes it took, 0 when nothing is there (or the
// peer has closed; the next waiting read tells which).
ScrcpyResult<std::size_t> try_read_scrcpy_socket(boost::asio::ip::tcp::socket& socket,
                                                 std::span<std::uint8_t> buffer);

// One write attempt that does not wait: how many bytes the socket took, 0 when it would block.
ScrcpyResult<std::size_t> try_write_scrcpy_socket(boost::asio::ip::tcp::socket& socket,
                                                  std::span<const std::uint8_t> bytes);

} // namespace kavro::mirror

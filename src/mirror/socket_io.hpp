#pragma once

// The engine's socket steps on loopback connections to forwarded servers, with the error texts
// its callers pass on: reading exactly a number of bytes ("early eof" when the peer ends first),
// writing everything ("write zero" when the socket takes nothing), and the probes of a server's
// first byte.

#include "core/async/time.hpp"
#include "core/result.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace kavro::mirror {

inline constexpr std::string_view kEarlyEof = "early eof";
inline constexpr std::string_view kWriteZero = "write zero";

using tcp = boost::asio::ip::tcp;

// The engine's limits are nanoseconds and go to the runtime's timers unconverted.
static_assert(std::is_same_v<async::Clock::duration, std::chrono::nanoseconds>);

// The I/O error's text, or the deadline that passed first.
struct TimedFailure {
  bool timed_out = false;
  std::string io_error;
};
using TimedStatus = std::expected<void, TimedFailure>;

boost::asio::awaitable<Status> read_exact(tcp::socket& socket, std::span<std::uint8_t> into);
boost::asio::awaitable<Status> write_all(tcp::socket& socket, std::span<const std::uint8_t> bytes);
// `work` under a deadline: its own failure as the I/O error, or the deadline.
boost::asio::awaitable<TimedStatus> within_deadline(std::chrono::nanoseconds limit,
                                                    boost::asio::awaitable<Status> work);
// write_all under a deadline; what was written before it passed stays written.
boost::asio::awaitable<TimedStatus> write_all_within(tcp::socket& socket,
                                                     std::span<const std::uint8_t> bytes,
                                                     std::chrono::nanoseconds limit);

// An operation cancelled by a deadline or an abort ends its coroutine with the exception, never
// with an error value: a value would count as the work's result and hide the deadline.
void throw_if_aborted(const boost::system::error_code& error);

// A connection to 127.0.0.1:`port` on the awaiting coroutine's executor, or the system's text.
boost::asio::awaitable<std::expected<tcp::socket, std::string>>
connect_loopback(std::uint16_t port);

// One byte read and consumed within `limit`: true when it arrived, false when the peer ended,
// the read failed or the time passed.
boost::asio::awaitable<bool> read_one_byte_within(tcp::socket& socket,
                                                  std::chrono::nanoseconds limit);

enum class ByteProbe { available, ended, timed_out };
// Whether a byte can be read within `limit`, without consuming it; a failed read counts as ended.
boost::asio::awaitable<ByteProbe> peek_byte_within(tcp::socket& socket,
                                                   std::chrono::nanoseconds limit);

// A second, independent socket object on the same connection, so that a reader and a writer
// never share one object.
Result<tcp::socket> duplicate_socket(tcp::socket& socket);

} // namespace kavro::mirror

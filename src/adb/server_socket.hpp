#pragma once

// The request protocol of an ADB server's socket: one service request on a connection the caller
// opened, answered by OKAY (the connection then carries the service) or FAIL and a message.

#include "adb/adb_error.hpp"
#include "adb/detail/service_reply.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <string_view>

namespace kavro::adb {

inline constexpr std::string_view kServiceRequestTooLarge = "ADB service request is too large";

// Sends the service with its four upper-case hexadecimal digits of length and reads the status.
// Each write and read has a limit of its own; FAIL gives `Failed` with the server's message,
// trimmed. The connection must not be used for anything else meanwhile.
boost::asio::awaitable<AdbResult<void>>
send_adb_service_request(boost::asio::ip::tcp::socket& connection, std::string_view service,
                         std::chrono::nanoseconds timeout);

} // namespace kavro::adb

#pragma once

// What a server on the loopback interface needs, since any local process and any browser page
// can reach it: a listener on 127.0.0.1 with a port the system picks, and a random per-run
// secret that a request must carry, compared in constant time.

#include "core/result.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kavro::shell {

// Opens, binds (address reuse on, so a restart within TIME_WAIT binds again) and listens on
// 127.0.0.1:0; the port, or the socket error's text.
Result<std::uint16_t> open_loopback_listener(boost::asio::ip::tcp::acceptor& acceptor);

// `bytes` random bytes from the system's source as lower-case hexadecimal digits; the process
// stops when the source fails (a guessable secret would open the server to every page).
std::string random_loopback_secret(std::size_t bytes);

bool loopback_secret_matches(std::string_view expected, std::string_view given);

} // namespace kavro::shell

#pragma once

// A TCP connection, plain or under TLS, as the HTTP and WebSocket code of the program and of its
// test peers take it. The socket and TLS layers live behind this one type so that their
// composed operations are compiled once, in this component, and not again in every file that
// awaits on a connection.

#include "core/result.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace boost::asio::ssl {
class context;
} // namespace boost::asio::ssl

namespace kavro::net {

namespace detail {
struct StreamState;
} // namespace detail

class Stream {
public:
  // An accepted or connected plain socket.
  explicit Stream(boost::asio::ip::tcp::socket socket);
  Stream(Stream&&) noexcept;
  Stream& operator=(Stream&&) noexcept;
  ~Stream();

  // Resolves `host` (a name or an address literal without brackets), connects within `limit`
  // and, with `tls`, runs the client handshake within the same limit: the server name goes in
  // SNI (an address literal may not go there) and the certificate is checked against the
  // system's roots (SSL_CERT_FILE and SSL_CERT_DIR are honoured) and the host. The error's text
  // otherwise. The stream is left without a time limit.
  static boost::asio::awaitable<Result<Stream>> connect(std::string host, std::string port,
                                                        bool tls, std::chrono::milliseconds limit);
  // The server's side of the TLS handshake over an accepted socket; `context` outlives the
  // stream.
  static boost::asio::awaitable<Result<Stream>> accept_tls(boost::asio::ip::tcp::socket socket,
                                                           boost::asio::ssl::context& context);

  bool secure() const;

  // A limit on the stream's pending and later operations (they fail as timed out past it),
  // until changed.
  void expires_after(std::chrono::steady_clock::duration limit);
  void expires_at(std::chrono::steady_clock::time_point deadline);
  void expires_never();

  // Writes bytes through the stream's layers (under TLS on a secure one), for a message written
  // piece by piece; false when it failed.
  boost::asio::awaitable<bool> write(std::span<const std::uint8_t> bytes);
  // Writes bytes under any TLS layer, bypassing any protocol above it; false when it failed.
  boost::asio::awaitable<bool> write_raw(std::span<const std::uint8_t> bytes);
  // Both directions of the socket shut down; the socket stays open.
  void shutdown();
  // The socket closed at once.
  void close();
  // The socket closed with a reset (SO_LINGER 0), as a peer that vanishes.
  void reset();

  detail::StreamState& state() { return *state_; }
  // The layers, for a protocol that takes the connection over.
  std::unique_ptr<detail::StreamState> release_state();

private:
  explicit Stream(std::unique_ptr<detail::StreamState> state);
  std::unique_ptr<detail::StreamState> state_;
};

} // namespace kavro::net

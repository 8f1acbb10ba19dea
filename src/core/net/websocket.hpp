#pragma once

// One WebSocket connection over a net::Stream, plain or TLS, client's or server's end. One read
// and one write may be pending at once (a reader and a writer task on the same strand); pings
// are answered by the connection itself.

#include "core/http/header.hpp"
#include "core/net/http_exchange.hpp"
#include "core/net/stream.hpp"

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kavro::net {

namespace detail {
struct WebSocketState;
} // namespace detail

struct WebSocketSettings {
  // The largest message read; a larger one fails the read. None keeps the library's 16 MiB.
  std::optional<std::size_t> read_message_max;
  // Limits of the opening and closing handshakes, and of silence (a silent peer is pinged at
  // half of it when `keep_alive_pings`); none is no limit.
  std::optional<std::chrono::milliseconds> handshake_timeout;
  std::optional<std::chrono::milliseconds> idle_timeout;
  bool keep_alive_pings = false;
  // Off: each message goes out as one frame.
  bool auto_fragment = true;
};

struct WebSocketMessage {
  std::string bytes;
  bool text = false;
};

struct WebSocketError {
  enum class Kind {
    closed,    // the peer closed in order
    timed_out, // a handshake or the silence limit passed
    failed,
  };
  Kind kind = Kind::failed;
  std::string message;
};

// A client's upgrade the server did not take.
struct HandshakeFailure {
  // The reply's status when one came (not 101), else 0.
  unsigned status = 0;
  std::string message;
};

struct ClientHandshake {
  std::string authority; // the Host field
  std::string resource;  // path and query
  http::Headers headers; // more fields of the upgrade request
  WebSocketSettings settings;
  // A limit on the whole upgrade through the stream, apart from the handshake timeout.
  std::optional<std::chrono::milliseconds> limit;
};

class WebSocket {
public:
  WebSocket(WebSocket&&) noexcept;
  WebSocket& operator=(WebSocket&&) noexcept;
  ~WebSocket();

  // The client's upgrade over a connected stream.
  static boost::asio::awaitable<std::expected<WebSocket, HandshakeFailure>>
  handshake(Stream stream, ClientHandshake handshake);
  // The server's answer to an upgrade request already read from the stream.
  static boost::asio::awaitable<std::expected<WebSocket, WebSocketError>>
  accept(Stream stream, const HttpRequest& request, WebSocketSettings settings);

  // The next whole message (control frames are handled on the way).
  boost::asio::awaitable<std::expected<WebSocketMessage, WebSocketError>> read();
  // One message, text or binary.
  boost::asio::awaitable<std::expected<void, WebSocketError>>
  write(std::span<const std::uint8_t> bytes, bool text);
  boost::asio::awaitable<std::expected<void, WebSocketError>> write_text(std::string_view text);
  boost::asio::awaitable<std::expected<void, WebSocketError>> ping();
  // Called, on the reading coroutine's thread, for each pong a read meets (the peer's answers
  // to ping()); before any read.
  void on_pong(std::function<void()> observer);
  // The closing handshake with that code.
  boost::asio::awaitable<std::expected<void, WebSocketError>> close(std::uint16_t code);

  // The code of the peer's Close frame, once one came (also when answering it failed).
  std::optional<std::uint16_t> peer_close_code() const;

  // Below the WebSocket protocol, as Stream's own.
  boost::asio::awaitable<bool> write_raw(std::span<const std::uint8_t> bytes);
  void close_socket();
  void reset();

private:
  explicit WebSocket(std::unique_ptr<detail::WebSocketState> state);
  std::unique_ptr<detail::WebSocketState> state_;
};

} // namespace kavro::net

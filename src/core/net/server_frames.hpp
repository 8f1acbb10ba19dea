#pragma once

// The server's end of a WebSocket whose frames are read and written here rather than by the
// protocol library, for a server that sends binary messages and must choose its own answer to a
// client's Close: the library always answers a Close with the client's own status code, and a
// stream that answers with a Close without one cannot use it. The library still answers the
// upgrade request. One read and one write may be pending at once (a reader and a writer on the
// same strand); the server writes its pongs itself.

#include "core/net/http_exchange.hpp"
#include "core/net/stream.hpp"
#include "core/net/websocket.hpp"

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace kavro::net {

inline constexpr std::string_view kClientFrameRefused = "client frame refused";
inline constexpr std::string_view kConnectionEnded = "connection ended";

// One frame of the client. A text, binary or continuation frame is a `message` whose payload is
// read and dropped; a ping carries its payload, for the pong.
struct ClientFrame {
  enum class Kind { message, ping, pong, close };
  Kind kind = Kind::message;
  std::string payload;
};

class ServerFrames {
public:
  // Answers an upgrade request already read from the stream.
  static boost::asio::awaitable<std::expected<ServerFrames, WebSocketError>>
  accept(Stream stream, const HttpRequest& request);

  // The next frame. An unmasked frame, reserved bits, an unknown opcode or a control frame that
  // is fragmented or longer than 125 bytes is refused (kClientFrameRefused); the connection's end
  // or a read error fails as kConnectionEnded.
  boost::asio::awaitable<std::expected<ClientFrame, WebSocketError>> read_frame();

  // One unfragmented frame each; false when it could not be written whole.
  boost::asio::awaitable<bool> write_binary(std::span<const std::uint8_t> bytes);
  boost::asio::awaitable<bool> write_pong(std::string_view payload);
  // A Close frame without status code or reason.
  boost::asio::awaitable<bool> write_close();

  void close_socket();

private:
  explicit ServerFrames(Stream stream) : stream_(std::move(stream)) {}
  boost::asio::awaitable<bool> write_frame(std::uint8_t opcode,
                                           std::span<const std::uint8_t> bytes);

  Stream stream_;
};

} // namespace kavro::net

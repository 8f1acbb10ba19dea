#pragma once

// What a net::Stream holds; only this component's own files see the socket and TLS types.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <cstdint>
#include <memory>
#include <span>
#include <variant>

namespace kavro::net::detail {

using PlainLayer = boost::beast::tcp_stream;
using TlsLayer = boost::beast::ssl_stream<boost::beast::tcp_stream>;

struct StreamState {
  explicit StreamState(PlainLayer plain) : layer(std::move(plain)) {}
  StreamState(PlainLayer plain, boost::asio::ssl::context& context,
              std::shared_ptr<boost::asio::ssl::context> owned)
      : tls_context(std::move(owned)),
        layer(std::in_place_type<TlsLayer>, std::move(plain), context) {}

  boost::beast::tcp_stream& lowest() {
    return std::visit(
        [](auto& stream) -> boost::beast::tcp_stream& {
          return boost::beast::get_lowest_layer(stream);
        },
        layer);
  }

  // A context the stream made itself; declared first so that it outlives the layer.
  std::shared_ptr<boost::asio::ssl::context> tls_context;
  std::variant<PlainLayer, TlsLayer> layer;
  // Bytes read past the last HTTP message.
  boost::beast::flat_buffer buffer;
};

// Stream's operations below any protocol, shared with the WebSocket connection that took its
// layers over.
boost::asio::awaitable<bool> write_raw(boost::beast::tcp_stream& lowest,
                                       std::span<const std::uint8_t> bytes);
void close_socket(boost::beast::tcp_stream& lowest);
void reset_socket(boost::beast::tcp_stream& lowest);

} // namespace kavro::net::detail

#include "core/net/websocket.hpp"

#include "core/net/detail/beast_messages.hpp"
#include "core/net/detail/stream_state.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <variant>

namespace kavro::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace detail {

struct WebSocketState {
  using Socket = std::variant<websocket::stream<PlainLayer>, websocket::stream<TlsLayer>>;

  explicit WebSocketState(StreamState&& stream)
      : tls_context(std::move(stream.tls_context)),
        socket(std::visit(
            [](auto& layer) -> Socket {
              using Layer = std::decay_t<decltype(layer)>;
              return Socket(std::in_place_type<websocket::stream<Layer>>, std::move(layer));
            },
            stream.layer)) {
    std::visit(
        [this](auto& ws) {
          ws.control_callback([this, &ws](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::close)
              peer_close = ws.reason().code;
          });
        },
        socket);
  }

  beast::tcp_stream& lowest() {
    return std::visit([](auto& ws) -> beast::tcp_stream& { return beast::get_lowest_layer(ws); },
                      socket);
  }

  std::shared_ptr<asio::ssl::context> tls_context;
  Socket socket;
  std::optional<std::uint16_t> peer_close;
};

} // namespace detail

namespace {

template <class Socket> void apply_settings(Socket& socket, const WebSocketSettings& settings) {
  if (settings.read_message_max)
    socket.read_message_max(*settings.read_message_max);
  if (settings.handshake_timeout || settings.idle_timeout) {
    websocket::stream_base::timeout timeout{websocket::stream_base::none(),
                                            websocket::stream_base::none(), false};
    if (settings.handshake_timeout)
      timeout.handshake_timeout = *settings.handshake_timeout;
    if (settings.idle_timeout)
      timeout.idle_timeout = *settings.idle_timeout;
    timeout.keep_alive_pings = settings.keep_alive_pings;
    socket.set_option(timeout);
  }
  socket.auto_fragment(settings.auto_fragment);
}

WebSocketError error_of(const beast::error_code& error) {
  using Kind = WebSocketError::Kind;
  const Kind kind = error == websocket::error::closed ? Kind::closed
                    : error == beast::error::timeout  ? Kind::timed_out
                                                      : Kind::failed;
  return {kind, error.message()};
}

} // namespace

WebSocket::WebSocket(std::unique_ptr<detail::WebSocketState> state) : state_(std::move(state)) {}
WebSocket::WebSocket(WebSocket&&) noexcept = default;
WebSocket& WebSocket::operator=(WebSocket&&) noexcept = default;
WebSocket::~WebSocket() = default;

asio::awaitable<std::expected<WebSocket, HandshakeFailure>>
WebSocket::handshake(Stream stream, ClientHandshake handshake) {
  auto state = std::make_unique<detail::WebSocketState>(std::move(stream.state()));
  beast::error_code error;
  websocket::response_type response;
  if (handshake.limit)
    state->lowest().expires_after(*handshake.limit);
  co_await std::visit(
      [&](auto& socket) -> asio::awaitable<void> {
        apply_settings(socket, handshake.settings);
        socket.set_option(websocket::stream_base::decorator(
            [headers = handshake.headers](websocket::request_type& request) {
              for (const auto& [name, value] : headers)
                request.set(name, value);
            }));
        co_await socket.async_handshake(response, handshake.authority, handshake.resource,
                                        asio::redirect_error(asio::use_awaitable, error));
      },
      state->socket);
  if (handshake.limit)
    state->lowest().expires_never();
  if (error) {
    HandshakeFailure failure{0, error.message()};
    if (error == websocket::error::upgrade_declined)
      failure.status = response.result_int();
    co_return std::unexpected(std::move(failure));
  }
  co_return WebSocket(std::move(state));
}

asio::awaitable<std::expected<WebSocket, WebSocketError>>
WebSocket::accept(Stream stream, const HttpRequest& request, WebSocketSettings settings) {
  auto state = std::make_unique<detail::WebSocketState>(std::move(stream.state()));
  const auto upgrade = detail::beast_request_of(request);
  beast::error_code error;
  co_await std::visit(
      [&](auto& socket) -> asio::awaitable<void> {
        apply_settings(socket, settings);
        co_await socket.async_accept(upgrade, asio::redirect_error(asio::use_awaitable, error));
      },
      state->socket);
  if (error)
    co_return std::unexpected(error_of(error));
  co_return WebSocket(std::move(state));
}

asio::awaitable<std::expected<WebSocketMessage, WebSocketError>> WebSocket::read() {
  beast::flat_buffer buffer;
  beast::error_code error;
  bool text = false;
  co_await std::visit(
      [&](auto& socket) -> asio::awaitable<void> {
        co_await socket.async_read(buffer, asio::redirect_error(asio::use_awaitable, error));
        text = socket.got_text();
      },
      state_->socket);
  if (error)
    co_return std::unexpected(error_of(error));
  co_return WebSocketMessage{beast::buffers_to_string(buffer.data()), text};
}

asio::awaitable<std::expected<void, WebSocketError>>
WebSocket::write(std::span<const std::uint8_t> bytes, bool text) {
  beast::error_code error;
  co_await std::visit(
      [&](auto& socket) -> asio::awaitable<void> {
        socket.text(text);
        co_await socket.async_write(asio::buffer(bytes.data(), bytes.size()),
                                    asio::redirect_error(asio::use_awaitable, error));
      },
      state_->socket);
  if (error)
    co_return std::unexpected(error_of(error));
  co_return std::expected<void, WebSocketError>();
}

asio::awaitable<std::expected<void, WebSocketError>> WebSocket::write_text(std::string_view text) {
  co_return co_await write(
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), true);
}

asio::awaitable<std::expected<void, WebSocketError>> WebSocket::ping() {
  beast::error_code error;
  co_await std::visit(
      [&](auto& socket) -> asio::awaitable<void> {
        co_await socket.async_ping({}, asio::redirect_error(asio::use_awaitable, error));
      },
      state_->socket);
  if (error)
    co_return std::unexpected(error_of(error));
  co_return std::expected<void, WebSocketError>();
}

asio::awaitable<std::expected<void, WebSocketError>> WebSocket::close(std::uint16_t code) {
  beast::error_code error;
  co_await std::visit(
      [&](auto& socket) -> asio::awaitable<void> {
        co_await socket.async_close(websocket::close_reason(code),
                                    asio::redirect_error(asio::use_awaitable, error));
      },
      state_->socket);
  if (error)
    co_return std::unexpected(error_of(error));
  co_return std::expected<void, WebSocketError>();
}

std::optional<std::uint16_t> WebSocket::peer_close_code() const {
  return state_->peer_close;
}

asio::awaitable<bool> WebSocket::write_raw(std::span<const std::uint8_t> bytes) {
  co_return co_await detail::write_raw(state_->lowest(), bytes);
}

void WebSocket::close_socket() {
  detail::close_socket(state_->lowest());
}

void WebSocket::reset() {
  detail::reset_socket(state_->lowest());
}

} // namespace kavro::net

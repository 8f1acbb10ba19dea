/*
 * Runs the WebSocket protocol through Beast over a connection taken out of a Stream. handshake()
 * and accept() move the connection into a heap-held state, apply the settings before any protocol
 * traffic, and wrap the state in a WebSocket only on success; on failure the state is destroyed
 * with the coroutine. Later calls await one library operation each and turn its error code into a
 * WebSocketError. Pongs and the peer's Close are noticed by a callback that runs while a read is
 * in progress.
 */
#include "core/net/websocket.hpp"

#include "core/net/detail/beast_messages.hpp"
#include "core/net/detail/erased_layer.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket.hpp>

namespace kavro::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace detail {

// The callback captures `this`, so the object must never change its address. Holding it by
// unique_ptr ensures that: moving a WebSocket moves the pointer only.
struct WebSocketState {
  explicit WebSocketState(std::unique_ptr<StreamState> stream)
      : socket(ErasedLayer(std::move(stream))) {
    socket.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::close)
        peer_close = socket.reason().code;
      if (kind == websocket::frame_type::pong && pong_observer)
        pong_observer();
    });
  }

  beast::tcp_stream& lowest() { return socket.next_layer().state().lowest(); }

  websocket::stream<ErasedLayer> socket;
  // Empty until a Close has been read. A Close without a status code stores 0, the library's
  // close_code::none, so an engaged value need not be a real code.
  std::optional<std::uint16_t> peer_close;
  std::function<void()> pong_observer;
};

} // namespace detail

namespace {

// Must run before the upgrade so that the handshake timeout covers it. set_option replaces the
// whole timeout group, hence the start from none: an idle limit of 30 s alone gives no handshake
// limit and 30 s of silence. With neither limit given the option is left untouched, and
// keep_alive_pings then has no effect.
void apply_settings(websocket::stream<detail::ErasedLayer>& socket,
                    const WebSocketSettings& settings) {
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
  // An orderly close and a timeout have library codes of their own; a reset, a protocol violation
  // or an oversized message ends up as failed.
  const Kind kind = error == websocket::error::closed ? Kind::closed
                    : error == beast::error::timeout  ? Kind::timed_out
                                                      : Kind::failed;
  return {kind, error.message()};
}

std::expected<void, WebSocketError> status_of(const beast::error_code& error) {
  if (error)
    return std::unexpected(error_of(error));
  return {};
}

} // namespace

WebSocket::WebSocket(std::unique_ptr<detail::WebSocketState> state) : state_(std::move(state)) {}
WebSocket::WebSocket(WebSocket&&) noexcept = default;
WebSocket& WebSocket::operator=(WebSocket&&) noexcept = default;
WebSocket::~WebSocket() = default;

asio::awaitable<std::expected<WebSocket, HandshakeFailure>>
WebSocket::handshake(Stream stream, ClientHandshake handshake) {
  auto state = std::make_unique<detail::WebSocketState>(stream.release_state());
  auto& socket = state->socket;
  apply_settings(socket, handshake.settings);
  // The library calls this while it builds the request, so the headers are moved into the closure.
  // set() replaces a field of the same name, so the last of two equal names wins.
  socket.set_option(websocket::stream_base::decorator(
      [headers = std::move(handshake.headers)](websocket::request_type& request) {
        for (const auto& [name, value] : headers)
          request.set(name, value);
      }));
  if (handshake.limit)
    state->lowest().expires_after(*handshake.limit);
  beast::error_code error;
  websocket::response_type response;
  co_await socket.async_handshake(response, handshake.authority, handshake.resource,
                                  asio::redirect_error(asio::use_awaitable, error));
  // Lifted on failure and success alike; left in place, the deadline would go on to cut off reads
  // and writes of the open connection.
  if (handshake.limit)
    state->lowest().expires_never();
  if (error) {
    HandshakeFailure failure{0, error.message()};
    // Only this error means that a complete reply with a status other than 101 came: a 403 gives
    // status 403, while a timeout or a dropped connection keeps 0.
    if (error == websocket::error::upgrade_declined)
      failure.status = response.result_int();
    co_return std::unexpected(std::move(failure));
  }
  co_return WebSocket(std::move(state));
}

asio::awaitable<std::expected<WebSocket, WebSocketError>>
WebSocket::accept(Stream stream, const HttpRequest& request, WebSocketSettings settings) {
  auto state = std::make_unique<detail::WebSocketState>(stream.release_state());
  apply_settings(state->socket, settings);
  // The request was already consumed from the stream, so the library is handed a converted copy
  // and only has to send the answer.
  const auto upgrade = detail::beast_request_of(request);
  beast::error_code error;
  co_await state->socket.async_accept(upgrade, asio::redirect_error(asio::use_awaitable, error));
  if (error)
    co_return std::unexpected(error_of(error));
  co_return WebSocket(std::move(state));
}

asio::awaitable<std::expected<WebSocketMessage, WebSocketError>> WebSocket::read() {
  beast::flat_buffer buffer;
  beast::error_code error;
  co_await state_->socket.async_read(buffer, asio::redirect_error(asio::use_awaitable, error));
  if (error)
    co_return std::unexpected(error_of(error));
  // got_text() describes the message just read, so it is taken here, before another read can
  // change it.
  co_return WebSocketMessage{beast::buffers_to_string(buffer.data()), state_->socket.got_text()};
}

asio::awaitable<std::expected<void, WebSocketError>>
WebSocket::write(std::span<const std::uint8_t> bytes, bool text) {
  // The text flag stays set on the stream between messages, so each write sets it; otherwise
  // binary data after a text message would go out as text.
  state_->socket.text(text);
  beast::error_code error;
  co_await state_->socket.async_write(asio::buffer(bytes.data(), bytes.size()),
                                      asio::redirect_error(asio::use_awaitable, error));
  co_return status_of(error);
}

asio::awaitable<std::expected<void, WebSocketError>> WebSocket::write_text(std::string_view text) {
  co_return co_await write(
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), true);
}

// Success means that the ping was written. The pong is met by a read, so without one running the
// observer is not called.
asio::awaitable<std::expected<void, WebSocketError>> WebSocket::ping() {
  beast::error_code error;
  co_await state_->socket.async_ping({}, asio::redirect_error(asio::use_awaitable, error));
  co_return status_of(error);
}

void WebSocket::on_pong(std::function<void()> observer) {
  state_->pong_observer = std::move(observer);
}

// The library sends the Close and then reads, dropping messages, until the peer's Close arrives,
// so this can wait on the peer.
asio::awaitable<std::expected<void, WebSocketError>> WebSocket::close(std::uint16_t code) {
  beast::error_code error;
  co_await state_->socket.async_close(websocket::close_reason(code),
                                      asio::redirect_error(asio::use_awaitable, error));
  co_return status_of(error);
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

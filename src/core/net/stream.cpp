/*
 * Carries bytes over one TCP connection whose heap-held state has a variant layer, either the
 * plain socket or TLS on top of it. The static coroutines return a Stream only once connecting and
 * any TLS handshake have succeeded, and the error's text otherwise. Ordinary writes go through the
 * active layer, while time limits, raw writes and closing act on the TCP stream underneath. After
 * a move or release_state() the object holds no state and may only be destroyed or assigned to.
 */
#include "core/net/stream.hpp"

#include "core/net/detail/erased_layer.hpp"
#include "core/net/detail/stream_state.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace kavro::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

Stream::Stream(tcp::socket socket)
    : state_(std::make_unique<detail::StreamState>(beast::tcp_stream(std::move(socket)))) {}
Stream::Stream(std::unique_ptr<detail::StreamState> state) : state_(std::move(state)) {}
Stream::Stream(Stream&&) noexcept = default;
Stream& Stream::operator=(Stream&&) noexcept = default;
Stream::~Stream() = default;

std::unique_ptr<detail::StreamState> Stream::release_state() {
  return std::move(state_);
}

asio::awaitable<Result<Stream>> Stream::connect(std::string host, std::string port, bool tls,
                                                std::chrono::milliseconds limit) {
  auto executor = co_await asio::this_coro::executor;
  beast::error_code error;
  tcp::resolver resolver(executor);
  auto resolved =
      co_await resolver.async_resolve(host, port, asio::redirect_error(asio::use_awaitable, error));
  if (error)
    co_return fail(error.message());
  beast::tcp_stream plain(executor);
  // The clock starts here, after the name lookup, and is not restarted before the handshake: with
  // a limit of 5 s and 2 s spent connecting, 3 s remain for TLS.
  plain.expires_after(limit);
  co_await plain.async_connect(resolved, asio::redirect_error(asio::use_awaitable, error));
  if (error)
    co_return fail(error.message());
  if (!tls) {
    plain.expires_never();
    co_return Stream(std::make_unique<detail::StreamState>(std::move(plain)));
  }
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  context->set_default_verify_paths();
  context->set_verify_mode(ssl::verify_peer);
  // The context is local to this coroutine, so its shared_ptr goes in beside the reference;
  // accept_tls passes nullptr because its caller owns the context.
  auto state = std::make_unique<detail::StreamState>(std::move(plain), *context, context);
  auto& secured = std::get<detail::TlsLayer>(state->layer);
  beast::error_code address_error;
  static_cast<void>(asio::ip::make_address(host, address_error));
  if (address_error && !SSL_set_tlsext_host_name(secured.native_handle(), host.c_str()))
    co_return fail("TLS server name refused");
  // verify_peer alone checks the chain of trust; this callback ties the certificate to the host
  // and must be in place before the handshake runs it.
  secured.set_verify_callback(ssl::host_name_verification(host));
  co_await secured.async_handshake(ssl::stream_base::client,
                                   asio::redirect_error(asio::use_awaitable, error));
  if (error)
    co_return fail(error.message());
  state->lowest().expires_never();
  co_return Stream(std::move(state));
}

asio::awaitable<Result<Stream>> Stream::accept_tls(tcp::socket socket, ssl::context& context) {
  auto state =
      std::make_unique<detail::StreamState>(beast::tcp_stream(std::move(socket)), context, nullptr);
  beast::error_code error;
  co_await std::get<detail::TlsLayer>(state->layer)
      .async_handshake(ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, error));
  if (error)
    co_return fail(error.message());
  co_return Stream(std::move(state));
}

bool Stream::secure() const {
  return std::holds_alternative<detail::TlsLayer>(state_->layer);
}

void Stream::expires_after(std::chrono::steady_clock::duration limit) {
  state_->lowest().expires_after(limit);
}

void Stream::expires_at(std::chrono::steady_clock::time_point deadline) {
  state_->lowest().expires_at(deadline);
}

void Stream::expires_never() {
  state_->lowest().expires_never();
}

// The layer object refers to the stream's state, so that state and the caller's bytes must outlive
// the write. async_write repeats partial writes until all is sent; after false, some bytes may
// already have gone out.
asio::awaitable<bool> Stream::write(std::span<const std::uint8_t> bytes) {
  detail::ErasedLayer layer(*state_);
  beast::error_code error;
  co_await asio::async_write(layer, asio::buffer(bytes.data(), bytes.size()),
                             asio::redirect_error(asio::use_awaitable, error));
  co_return !error;
}

asio::awaitable<bool> Stream::write_raw(std::span<const std::uint8_t> bytes) {
  co_return co_await detail::write_raw(state_->lowest(), bytes);
}

void Stream::shutdown() {
  beast::error_code ignored;
  state_->lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
}

void Stream::close() {
  detail::close_socket(state_->lowest());
}

void Stream::reset() {
  detail::reset_socket(state_->lowest());
}

namespace detail {

// Going to the socket rather than through the tcp_stream means that this write does not arm the
// stream's timeout.
asio::awaitable<bool> write_raw(beast::tcp_stream& lowest, std::span<const std::uint8_t> bytes) {
  beast::error_code error;
  co_await asio::async_write(lowest.socket(), asio::buffer(bytes.data(), bytes.size()),
                             asio::redirect_error(asio::use_awaitable, error));
  co_return !error;
}

void close_socket(beast::tcp_stream& lowest) {
  beast::error_code ignored;
  lowest.socket().close(ignored);
}

void read_some(StreamState& state, asio::mutable_buffer buffer, asio::any_io_executor executor,
               IoHandler handler) {
  // Completion runs on the given executor. Only the active layer's branch is called, so the
  // handler is moved from once.
  auto bound = asio::bind_executor(std::move(executor), std::move(handler));
  std::visit([&](auto& layer) { layer.async_read_some(buffer, std::move(bound)); }, state.layer);
}

void write_some(StreamState& state, std::vector<asio::const_buffer> buffers,
                asio::any_io_executor executor, IoHandler handler) {
  auto bound = asio::bind_executor(std::move(executor), std::move(handler));
  std::visit([&](auto& layer) { layer.async_write_some(buffers, std::move(bound)); }, state.layer);
}

void teardown_layer(beast::role_type role, StreamState& state, asio::any_io_executor executor,
                    TeardownHandler handler) {
  auto bound = asio::bind_executor(std::move(executor), std::move(handler));
  std::visit(
      [&](auto& layer) {
        using beast::websocket::async_teardown;
        // The call must stay unqualified: argument-dependent lookup adds the overloads for the
        // layer's own type, which lets TLS and plain TCP each get their own teardown.
        async_teardown(role, layer, std::move(bound));
      },
      state.layer);
}

void reset_socket(beast::tcp_stream& lowest) {
  auto& raw = lowest.socket();
  beast::error_code ignored;
  // Must come before the close: with linger on and a time of zero, closing drops unsent data and
  // sends a reset instead of an orderly FIN.
  raw.set_option(asio::socket_base::linger(true, 0), ignored);
  raw.close(ignored);
}

} // namespace detail

} // namespace kavro::net

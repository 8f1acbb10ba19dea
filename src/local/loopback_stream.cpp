#include "local/loopback_stream.hpp"

#include "core/async/oneshot.hpp"
#include "core/async/select.hpp"
#include "core/async/time.hpp"
#include "host/capture/capture_registry.hpp"
#include "local/device_lookup.hpp"
#include "local/local_sessions.hpp"
#include "shell/loopback_listener.hpp"

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <memory>
#include <optional>
#include <variant>

namespace kavro::local {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Socket = websocket::stream<beast::tcp_stream>;
using RecvKind = async::broadcast::RecvError::Kind;

// The stream reads client messages only to notice a Close.
constexpr std::size_t kClientMessageLimit = 64 * 1024;
// A server Close frame without status code or reason: FIN + opcode 8, unmasked, no payload.
constexpr std::array<std::uint8_t, 2> kEmptyCloseFrame{0x88, 0x00};

asio::awaitable<std::optional<tcp::socket>> accept_one(tcp::acceptor& listener) {
  boost::system::error_code error;
  auto socket = co_await listener.async_accept(asio::redirect_error(asio::use_awaitable, error));
  if (error)
    co_return std::nullopt;
  co_return std::move(socket);
}

bool admitted(const http::request<http::empty_body>& request, std::string_view token,
              std::string_view origin) {
  const auto given_origin = request.find(http::field::origin);
  const std::string_view target = request.target();
  return websocket::is_upgrade(request) && given_origin != request.end() &&
         std::string_view(given_origin->value()) == origin && target.starts_with('/') &&
         shell::loopback_secret_matches(token, target.substr(1));
}

asio::awaitable<void> refuse(beast::tcp_stream& stream, unsigned version) {
  http::response<http::string_body> refusal{http::status::forbidden, version};
  refusal.set(http::field::connection, "close");
  refusal.prepare_payload();
  boost::system::error_code ignored;
  co_await http::async_write(stream, refusal, asio::redirect_error(asio::use_awaitable, ignored));
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

// The first client within the window that brings the token from the front end's page, after
// the WebSocket handshake; none when the window passes or the handshake fails. A connection
// that never sends its request holds the listener at most until the window ends.
asio::awaitable<std::shared_ptr<Socket>> admit_client(tcp::acceptor& listener,
                                                      const std::string& token,
                                                      const LoopbackStreamSettings& settings) {
  const auto window_end = async::Clock::now() + settings.client_wait;
  for (;;) {
    const auto left = window_end - async::Clock::now();
    if (left <= async::Clock::duration::zero())
      co_return nullptr;
    auto accepted = co_await async::timeout(left, accept_one(listener));
    if (!accepted || !*accepted)
      co_return nullptr;
    beast::tcp_stream stream(std::move(**accepted));
    stream.expires_at(window_end);
    beast::flat_buffer buffer;
    http::request<http::empty_body> request;
    boost::system::error_code error;
    co_await http::async_read(stream, buffer, request,
                              asio::redirect_error(asio::use_awaitable, error));
    if (error == beast::error::timeout)
      co_return nullptr;
    if (error)
      continue;
    if (!admitted(request, token, settings.allowed_origin)) {
      co_await refuse(stream, request.version());
      continue;
    }
    stream.expires_never();
    auto socket = std::make_shared<Socket>(std::move(stream));
    socket->read_message_max(kClientMessageLimit);
    socket->auto_fragment(false);
    socket->binary(true);
    co_await socket->async_accept(request, asio::redirect_error(asio::use_awaitable, error));
    if (error)
      co_return nullptr;
    co_return socket;
  }
}

// Reads and drops what the client sends (the WebSocket layer answers pings) until a Close, an
// error or the end of the connection, then reports through `ended`.
asio::awaitable<void> read_client(std::shared_ptr<Socket> socket,
                                  async::oneshot::Sender<bool> ended) {
  beast::flat_buffer buffer;
  boost::system::error_code error;
  while (!error) {
    co_await socket->async_read(buffer, asio::redirect_error(asio::use_awaitable, error));
    buffer.clear();
  }
  (void)ended.send(true);
}

// One binary message around the unit's own bytes: nothing is copied.
asio::awaitable<bool> send_unit(Socket& socket, const webrtc::SampleBytes& bytes) {
  boost::system::error_code error;
  co_await socket.async_write(asio::buffer(bytes->data(), bytes->size()),
                              asio::redirect_error(asio::use_awaitable, error));
  co_return !error;
}

// Closes the connection however the stream ends, also when the task is aborted.
struct ConnectionCloser {
  std::shared_ptr<Socket> socket;
  ~ConnectionCloser() {
    boost::system::error_code ignored;
    beast::get_lowest_layer(*socket).socket().close(ignored);
  }
};

asio::awaitable<void> stream_units(std::shared_ptr<Socket> socket, host::HostRuntime runtime,
                                   std::string serial) {
  ConnectionCloser closer{socket};
  auto video = co_await host::subscribe_video_capture(runtime, serial, false);
  // Live deltas after the subscription cannot be decoded before a live keyframe, cached one or
  // not.
  bool awaiting_keyframe = true;
  if (auto cached = co_await host::cached_video_keyframe(runtime, serial)) {
    if (!co_await send_unit(*socket, cached->bytes))
      co_return;
  }
  auto [ended, client_gone] = async::oneshot::channel<bool>();
  // On this task's strand, so the reader and the writes below never run at the same time.
  asio::co_spawn(co_await asio::this_coro::executor, read_client(socket, std::move(ended)),
                 asio::detached);
  for (;;) {
    auto next = co_await async::select(video, client_gone);
    if (next.index() == 1)
      break;
    auto& received = std::get<0>(next);
    if (!received) {
      if (received.error().kind() == RecvKind::closed)
        break;
      awaiting_keyframe = true;
      continue;
    }
    if (received->is_keyframe)
      awaiting_keyframe = false;
    else if (awaiting_keyframe)
      continue;
    const auto bytes = received->bytes; // held until the write is done
    if (!co_await send_unit(*socket, bytes))
      break;
  }
  // The Close frame goes out as raw bytes: the WebSocket layer's own close would wait for the
  // client's reply, and the stream drops the connection at once.
  boost::system::error_code ignored;
  co_await asio::async_write(beast::get_lowest_layer(*socket).socket(),
                             asio::buffer(kEmptyCloseFrame),
                             asio::redirect_error(asio::use_awaitable, ignored));
}

asio::awaitable<void> serve_local_h264_stream(tcp::acceptor listener, std::string token,
                                              host::HostRuntime runtime, std::string serial,
                                              LoopbackStreamSettings settings) {
  auto socket = co_await admit_client(listener, token, settings);
  if (!socket)
    co_return;
  co_await stream_units(std::move(socket), std::move(runtime), std::move(serial));
}

} // namespace

asio::awaitable<Result<LoopbackStream>> open_local_h264_stream(host::HostRuntime runtime,
                                                               std::string serial,
                                                               LoopbackStreamSettings settings) {
  auto& executing = async::Runtime::of(co_await asio::this_coro::executor);
  tcp::acceptor listener(executing.executor());
  auto port = shell::open_loopback_listener(listener);
  if (!port)
    co_return fail(std::move(port.error()));
  std::string token = shell::random_loopback_secret(kLoopbackTokenBytes);
  std::string url = "ws://127.0.0.1:" + std::to_string(*port) + "/" + token;
  auto task = async::spawn(executing, serve_local_h264_stream(std::move(listener), std::move(token),
                                                              std::move(runtime), std::move(serial),
                                                              std::move(settings)));
  co_return LoopbackStream{std::move(url), std::move(task)};
}

asio::awaitable<Result<std::string>> local_h264_stream(std::string device_id,
                                                       LoopbackStreamSettings settings) {
  auto phone = streaming_phone(device_id, kNoUsbDataConnection);
  if (!phone)
    co_return fail(std::move(phone.error()));
  auto opened = co_await open_local_h264_stream(std::move(phone->runtime), std::move(phone->serial),
                                                std::move(settings));
  if (!opened)
    co_return fail(std::move(opened.error()));
  opened->task.detach();
  co_return std::move(opened->url);
}

} // namespace kavro::local

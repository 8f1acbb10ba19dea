#include "local/loopback_stream.hpp"

#include "core/async/oneshot.hpp"
#include "core/async/select.hpp"
#include "core/async/time.hpp"
#include "core/net/websocket.hpp"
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
#include <memory>
#include <optional>
#include <variant>

namespace kavro::local {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Socket = net::WebSocket;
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

bool admitted(const net::HttpRequest& request, std::string_view token, std::string_view origin) {
  const auto given_origin = http::find_header(request.headers, "Origin");
  const std::string_view target = request.target;
  return request.websocket_upgrade && given_origin && *given_origin == origin &&
         target.starts_with('/') && shell::loopback_secret_matches(token, target.substr(1));
}

asio::awaitable<void> refuse(net::Stream& stream, unsigned version) {
  const net::HttpResponse refusal{403, version, {{"Connection", "close"}}, {}, false};
  co_await net::write_response(stream, refusal);
  stream.shutdown();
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
    net::Stream stream(std::move(**accepted));
    stream.expires_at(window_end);
    // An upgrade request has no body.
    auto request = co_await net::read_request(stream, 0);
    if (!request && request.error() == net::HttpReadFailure::timed_out)
      co_return nullptr;
    if (!request)
      continue;
    if (!admitted(*request, token, settings.allowed_origin)) {
      co_await refuse(stream, request->version);
      continue;
    }
    stream.expires_never();
    net::WebSocketSettings client_settings;
    client_settings.read_message_max = kClientMessageLimit;
    client_settings.auto_fragment = false;
    auto socket = co_await Socket::accept(std::move(stream), *request, client_settings);
    if (!socket)
      co_return nullptr;
    co_return std::make_shared<Socket>(std::move(*socket));
  }
}

// Reads and drops what the client sends (the WebSocket layer answers pings) until a Close, an
// error or the end of the connection, then reports through `ended`.
asio::awaitable<void> read_client(std::shared_ptr<Socket> socket,
                                  async::oneshot::Sender<bool> ended) {
  while (co_await socket->read()) {
  }
  (void)ended.send(true);
}

// One binary message around the unit's own bytes: nothing is copied.
asio::awaitable<bool> send_unit(Socket& socket, const webrtc::SampleBytes& bytes) {
  auto written = co_await socket.write(std::span(bytes->data(), bytes->size()), false);
  co_return written.has_value();
}

// Closes the connection however the stream ends, also when the task is aborted.
struct ConnectionCloser {
  std::shared_ptr<Socket> socket;
  ~ConnectionCloser() { socket->close_socket(); }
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
  static_cast<void>(co_await socket->write_raw(kEmptyCloseFrame));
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

#include "local/detail/loopback_stream.hpp"

#include "core/async/mpsc.hpp"
#include "core/async/select.hpp"
#include "core/async/time.hpp"
#include "core/net/accept_errors.hpp"
#include "core/net/http_exchange.hpp"
#include "core/net/server_frames.hpp"
#include "host/capture/capture_registry.hpp"
#include "local/detail/device_serials.hpp"
#include "local/detail/local_sessions.hpp"
#include "shell/loopback_listener.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

namespace kavro::local {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Socket = net::ServerFrames;
using RecvKind = async::broadcast::RecvError::Kind;

// Pings waiting for their pong; a client that sends more between two units loses the surplus
// (a pong answers the latest ping as well).
constexpr std::size_t kPingsWaiting = 4;

struct Candidate {
  net::Stream stream;
  net::HttpRequest request;
};

asio::awaitable<std::expected<tcp::socket, boost::system::error_code>>
accept_one(tcp::acceptor& listener) {
  boost::system::error_code error;
  auto socket = co_await listener.async_accept(asio::redirect_error(asio::use_awaitable, error));
  if (error)
    co_return std::unexpected(error);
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

// Reads one connection's upgrade request, which may come up to `request_wait` after it was
// taken, also once the window has passed: a request with the token from the front end's page is
// handed over, any other is refused; a connection that sends none in time, or gives way to newer
// ones, or is still being read when another client is taken, is dropped.
asio::awaitable<void> screen_connection(tcp::socket socket, std::chrono::nanoseconds request_wait,
                                        std::string token, std::string origin,
                                        async::mpsc::Sender<Candidate> admitted_clients) {
  net::Stream stream(std::move(socket));
  stream.expires_after(std::chrono::duration_cast<async::Clock::duration>(request_wait));
  // An upgrade request has no body.
  auto request = co_await net::read_request(stream, 0);
  if (!request)
    co_return;
  if (!admitted(*request, token, origin)) {
    co_await refuse(stream, request->version);
    co_return;
  }
  stream.expires_never();
  static_cast<void>(
      co_await admitted_clients.send(Candidate{std::move(stream), std::move(*request)}));
}

// The connections being read, oldest first, at most `capacity` of them: any local process can
// open connections, and each holds a descriptor, so a new one makes the oldest give way.
class Screens {
public:
  explicit Screens(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

  // Forgets the connections already read or dropped.
  bool none_running() {
    std::erase_if(running_,
                  [](const async::AbortOnDrop<void>& screen) { return screen.is_finished(); });
    return running_.empty();
  }

  // Ends the oldest and waits until its connection is closed.
  asio::awaitable<void> drop_oldest() {
    async::AbortOnDrop<void> oldest = std::move(running_.front());
    running_.pop_front();
    oldest.abort();
    static_cast<void>(co_await oldest.join());
  }

  asio::awaitable<void> add(async::Task<void> screen) {
    if (!none_running() && running_.size() >= capacity_)
      co_await drop_oldest();
    running_.emplace_back(std::move(screen));
  }

  // Until every connection has been read or dropped.
  asio::awaitable<void> until_all_ended() {
    for (const auto& screen : running_)
      static_cast<void>(co_await screen.join());
  }

private:
  std::size_t capacity_;
  std::deque<async::AbortOnDrop<void>> running_;
};

// Takes every connection of the window and screens each on its own, side by side, so that a
// client that connects and stays silent holds up nobody. At the window's end the listener is
// closed; the connections taken by then are still read to their end. Ending this task (a client
// was taken) drops every connection still being read.
asio::awaitable<void> accept_clients(tcp::acceptor listener, async::Clock::time_point window_end,
                                     std::string token, LoopbackStreamSettings settings,
                                     async::mpsc::Sender<Candidate> admitted_clients) {
  auto& runtime = async::Runtime::of(co_await asio::this_coro::executor);
  std::optional<async::mpsc::Sender<Candidate>> handing(std::move(admitted_clients));
  Screens screens(settings.screened_connections);
  for (;;) {
    const auto left = window_end - async::Clock::now();
    if (left <= async::Clock::duration::zero())
      break;
    auto accepted = co_await async::timeout(left, accept_one(listener));
    if (!accepted)
      break;
    if (!*accepted) {
      const net::AcceptFailure failure = net::accept_failure(accepted->error());
      if (failure == net::AcceptFailure::out_of_resources) {
        // A descriptor freed by the oldest connection takes the waiting one; with none of ours
        // to free, the program's others may free theirs.
        if (!screens.none_running())
          co_await screens.drop_oldest();
        else
          co_await async::sleep(std::min<async::Clock::duration>(
              std::chrono::duration_cast<async::Clock::duration>(settings.accept_retry),
              window_end - async::Clock::now()));
        continue;
      }
      if (failure == net::AcceptFailure::listener_broken)
        break;
      continue;
    }
    co_await screens.add(
        async::spawn(runtime, screen_connection(std::move(**accepted), settings.request_wait, token,
                                                settings.allowed_origin, *handing)));
  }
  // Nobody new can come: the port is closed, and once the last connection has been read the
  // channel tells the waiting server that no client came.
  listener.close();
  handing.reset();
  co_await screens.until_all_ended();
}

// The first client that brings the token from the front end's page, after the WebSocket
// handshake: it must have connected within the window, and may send its request a little after.
// None when no connection of the window brought it, or the handshake fails.
asio::awaitable<std::shared_ptr<Socket>> admit_client(tcp::acceptor listener,
                                                      const std::string& token,
                                                      const LoopbackStreamSettings& settings) {
  const auto window_end = async::Clock::now() +
                          std::chrono::duration_cast<async::Clock::duration>(settings.client_wait);
  auto [admitted_clients, candidates] = async::mpsc::channel<Candidate>(1);
  auto& runtime = async::Runtime::of(co_await asio::this_coro::executor);
  std::optional<Candidate> taken;
  {
    async::AbortOnDrop<void> acceptor =
        async::spawn(runtime, accept_clients(std::move(listener), window_end, token, settings,
                                             std::move(admitted_clients)));
    taken = co_await candidates.recv();
    acceptor.abort();
    static_cast<void>(co_await acceptor.join());
  }
  if (!taken)
    co_return nullptr;
  auto socket = co_await Socket::accept(std::move(taken->stream), taken->request);
  if (!socket)
    co_return nullptr;
  co_return std::make_shared<Socket>(std::move(*socket));
}

struct ClientPing {
  std::string payload;
};

// Reads what the client sends until a Close, an error or the end of the connection, and hands
// each ping over for its pong; the client's end shows as the closing of `pings`.
asio::awaitable<void> read_client(std::shared_ptr<Socket> socket,
                                  async::mpsc::Sender<ClientPing> pings) {
  for (;;) {
    auto frame = co_await socket->read_frame();
    if (!frame || frame->kind == net::ClientFrame::Kind::close)
      break;
    if (frame->kind == net::ClientFrame::Kind::ping)
      static_cast<void>(pings.try_send(ClientPing{std::move(frame->payload)}));
  }
}

// One binary message around the unit's own bytes: nothing is copied.
asio::awaitable<bool> send_unit(Socket& socket, const webrtc::SampleBytes& bytes) {
  co_return co_await socket.write_binary(std::span(bytes->data(), bytes->size()));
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
  auto [ping_sender, pings] = async::mpsc::channel<ClientPing>(kPingsWaiting);
  // On this task's strand, so the reader's and the writes below never overlap one another's
  // reads or writes.
  asio::co_spawn(co_await asio::this_coro::executor, read_client(socket, std::move(ping_sender)),
                 asio::detached);
  for (;;) {
    auto next = co_await async::select(video, pings);
    if (next.index() == 1) {
      auto& ping = std::get<1>(next);
      if (!ping)
        break;
      if (!co_await socket->write_pong(ping->payload))
        break;
      continue;
    }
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
  // One Close without a code, whether the client closed or not; nothing is written after it
  // and the connection is dropped without waiting for a reply.
  static_cast<void>(co_await socket->write_close());
}

asio::awaitable<void> serve_local_h264_stream(tcp::acceptor listener, std::string token,
                                              host::HostRuntime runtime, std::string serial,
                                              LoopbackStreamSettings settings) {
  auto socket = co_await admit_client(std::move(listener), token, settings);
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

asio::awaitable<Result<std::string>> local_h264_stream(LocalContext local, std::string device_id,
                                                       LoopbackStreamSettings settings) {
  auto phone = streaming_phone(local, device_id, kNoUsbDataConnection);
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

#include "shell/media_server/media_server.hpp"

#include "core/async/semaphore.hpp"
#include "core/async/task.hpp"
#include "core/async/time.hpp"
#include "core/net/accept_errors.hpp"
#include "shell/loopback_listener.hpp"
#include "shell/media_server/request_shape.hpp"

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

namespace kavro::shell::media {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

enum class Scheme { asset, rendered_media };

struct MediaServer::State {
  MediaServerOptions options;
  std::string secret;
  tcp::acceptor asset_acceptor;
  tcp::acceptor media_acceptor;
  // One permit per connection being served.
  async::Semaphore connections;
  std::vector<async::AbortOnDrop<void>> accept_loops;

  State(async::Runtime& runtime, MediaServerOptions given)
      : options(std::move(given)), asset_acceptor(runtime.executor()),
        media_acceptor(runtime.executor()), connections(options.max_connections) {}
};

namespace {

using State = MediaServer::State;

// The HTTP parser's own limit on a request head.
constexpr std::size_t kMaxHeadBytes = 8192;

// The Host header without a trailing ":port".
std::optional<std::string> request_host(const http::request<http::empty_body>& request) {
  const auto found = request.find(http::field::host);
  if (found == request.end())
    return std::nullopt;
  std::string host(found->value());
  const auto colon = host.rfind(':');
  if (colon != std::string::npos && host.find(']', colon) == std::string::npos) {
    host.erase(colon);
  }
  return host;
}

MediaRequest to_media_request(const http::request<http::empty_body>& request) {
  MediaRequest media;
  media.method = std::string(request.method_string());
  media.host = request_host(request);
  media.target = std::string(request.target());
  if (const auto range = request.find(http::field::range); range != request.end()) {
    media.range = std::string(range->value());
  }
  return media;
}

// The HTTP parser refuses a whole request over one header value holding a control byte; the
// handlers read only the host, the secret and the range, and treat a header they cannot use as
// absent. So a field line (with its folded continuations) holding a byte below 0x20 other than a
// tab, or DEL, is left out before the head is parsed.
std::string without_unreadable_fields(std::string_view head) {
  const auto unreadable = [](std::string_view line) {
    return std::ranges::any_of(line, [](char c) {
      const auto byte = static_cast<unsigned char>(c);
      return (byte < 0x20 && byte != '\t') || byte == 0x7F;
    });
  };
  std::string kept;
  kept.reserve(head.size());
  // One field: its line and its folded continuations, kept or left out together.
  std::string field;
  bool field_unreadable = false;
  const auto end_field = [&] {
    if (!field_unreadable)
      kept += field;
    field.clear();
    field_unreadable = false;
  };
  bool request_line = true;
  for (std::size_t start = 0; start < head.size();) {
    std::size_t end = head.find("\r\n", start);
    end = end == std::string_view::npos ? head.size() : end + 2;
    const std::string_view line = head.substr(start, end - start);
    start = end;
    const std::string_view content = line.substr(0, line.size() - (line.ends_with("\r\n") ? 2 : 0));
    if (request_line || content.empty()) {
      end_field();
      request_line = false;
      kept += line;
      continue;
    }
    if (content.front() != ' ' && content.front() != '\t')
      end_field();
    field += line;
    field_unreadable = field_unreadable || unreadable(content);
  }
  end_field();
  return kept;
}

// Reads one request head (up to its empty line) into `parser`; bytes after it stay in `pending`
// for the next request. Throws as the HTTP reader does on a broken or oversized head.
asio::awaitable<void> read_request_head(beast::tcp_stream& stream, std::string& pending,
                                        http::request_parser<http::empty_body>& parser) {
  const std::size_t head_size = co_await asio::async_read_until(
      stream, asio::dynamic_buffer(pending, kMaxHeadBytes), "\r\n\r\n", asio::use_awaitable);
  const std::string head =
      without_unreadable_fields(std::string_view(pending).substr(0, head_size));
  pending.erase(0, head_size);
  beast::error_code error;
  parser.put(asio::buffer(head), error);
  if (!error && !parser.is_header_done())
    error = http::error::partial_message;
  if (error)
    throw beast::system_error(error);
}

MediaResponse answer(const State& state, Scheme scheme, const MediaRequest& request) {
  if (scheme == Scheme::asset) {
    return serve_asset(request, state.options.asset_lookup, *state.options.path_policy);
  }
  return serve_rendered_media(request, *state.options.root_slot);
}

http::response<http::string_body> to_http(MediaResponse response, unsigned version) {
  http::response<http::string_body> message(static_cast<http::status>(response.status), version);
  for (const auto& [name, value] : response.headers)
    message.insert(name, value);
  message.body() = std::move(response.body);
  return message;
}

asio::awaitable<void> serve_connection(std::shared_ptr<State> state, Scheme scheme,
                                       tcp::socket socket, async::SemaphorePermit permit) {
  beast::tcp_stream stream(std::move(socket));
  std::string pending;
  try {
    for (;;) {
      http::request_parser<http::empty_body> parser;
      stream.expires_after(state->options.header_timeout);
      co_await read_request_head(stream, pending, parser);
      stream.expires_never();
      const auto& request = parser.get();
      // The handlers read no body; a request that carries one ends its connection after the
      // answer rather than leave the body to be taken for the next request.
      const bool keep_open =
          request.keep_alive() && !request.chunked() && request.payload_size().value_or(0) == 0;

      MediaResponse response;
      const auto secret = request.find(kSecretHeader);
      if (secret == request.end() || !loopback_secret_matches(state->secret, secret->value())) {
        response = text_reply(403, kForbidden);
      } else {
        const MediaRequest media = to_media_request(request);
        response = co_await async::run_blocking(
            [&state, scheme, &media] { return answer(*state, scheme, media); });
      }
      if (request.method() == http::verb::head)
        response.body.clear();
      auto message = to_http(std::move(response), request.version());
      // A client that stops reading must not hold a whole body in memory for ever.
      stream.expires_after(state->options.idle_timeout);
      co_await http::async_write(stream, message, asio::use_awaitable);
      if (!keep_open)
        break;
    }
  } catch (const std::exception&) {
    // The peer went away, timed out or sent no HTTP: the connection simply ends.
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.close();
  permit.release();
}

asio::awaitable<void> accept_loop(std::shared_ptr<State> state, Scheme scheme) {
  tcp::acceptor& acceptor = scheme == Scheme::asset ? state->asset_acceptor : state->media_acceptor;
  // The accept below must never wait while it holds a permit. Non-blocking, it answers at once
  // when the queue is empty; with aborts enabled, also when the connection it found was aborted
  // before it was taken, where it would otherwise poll without limit for the next caller,
  // holding this thread and the permit meanwhile.
  acceptor.non_blocking(true);
  acceptor.set_option(asio::socket_base::enable_connection_aborted(true));
  for (;;) {
    // A connection past the limit waits in the listen queue, costing the server nothing until
    // one being served ends; the permit is taken only once a connection waits there, so that a
    // port nobody calls holds none.
    co_await acceptor.async_wait(tcp::acceptor::wait_read, asio::use_awaitable);
    auto permit = co_await state->connections.acquire();
    if (!permit)
      co_return;
    // A readiness can come with no connection behind it (one the reactor reported twice, or one
    // that failed in the queue): the permit then goes back instead of being held by an accept
    // that waits for the next caller, which would leave the other port without a place.
    boost::system::error_code error;
    tcp::socket socket = acceptor.accept(error);
    if (error) {
      switch (net::accept_failure(error)) {
      case net::AcceptFailure::nothing_waiting:
      case net::AcceptFailure::connection_lost:
        continue;
      case net::AcceptFailure::out_of_resources:
        // The connection still waits; the place goes back for the other port meanwhile.
        permit->release();
        co_await async::sleep(state->options.accept_retry);
        continue;
      case net::AcceptFailure::listener_broken:
        throw boost::system::system_error(error);
      }
    }
    async::spawn(async::Runtime::of(acceptor.get_executor()),
                 serve_connection(state, scheme, std::move(socket), std::move(*permit)))
        .detach();
  }
}

} // namespace

Result<std::unique_ptr<MediaServer>> MediaServer::start(async::Runtime& runtime,
                                                        MediaServerOptions options) {
  std::unique_ptr<MediaServer> server(new MediaServer());
  auto state = std::make_shared<State>(runtime, std::move(options));
  state->secret =
      state->options.secret.empty() ? random_loopback_secret(32) : state->options.secret;
  auto asset_port = open_loopback_listener(state->asset_acceptor);
  if (!asset_port)
    return fail(std::move(asset_port.error()));
  auto media_port = open_loopback_listener(state->media_acceptor);
  if (!media_port)
    return fail(std::move(media_port.error()));
  state->accept_loops.emplace_back(async::spawn(runtime, accept_loop(state, Scheme::asset)));
  state->accept_loops.emplace_back(
      async::spawn(runtime, accept_loop(state, Scheme::rendered_media)));

  server->asset_port_ = *asset_port;
  server->media_port_ = *media_port;
  server->secret_ = state->secret;
  server->state_ = std::move(state);
  return server;
}

MediaServer::~MediaServer() {
  if (state_)
    state_->accept_loops.clear();
}

std::string MediaServer::asset_origin() const {
  return "http://" + std::string(kAssetHost) + ":" + std::to_string(asset_port_);
}

std::string MediaServer::media_origin() const {
  return "http://" + std::string(kMediaHost) + ":" + std::to_string(media_port_);
}

} // namespace kavro::shell::media

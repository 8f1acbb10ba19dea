#include "host/signaling/signaling_connection.hpp"

#include "adb/packaged_endpoint.hpp"
#include "core/fs/write_in_place.hpp"
#include "core/json/writer.hpp"
#include "core/url/url.hpp"
#include "host/signaling/host_signal.hpp"
#include "shell/runtime_profile.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>
#include <memory>
#include <type_traits>
#include <unistd.h>

namespace kavro::host {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

constexpr std::string_view kSignalingPath = "/api/v1/ws/host";

// A byte below 32 other than tab, or DEL, cannot stand in a header value.
bool valid_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 32 && c != '\t') || c == 127)
      return false;
  }
  return true;
}

std::string connected_record(std::string_view url) {
  std::string out;
  json::Writer writer(out);
  writer.begin_object();
  writer.key("connected");
  writer.boolean(true);
  writer.key("deviceDiscovery");
  writer.boolean(true);
  writer.key("pid");
  writer.integer(static_cast<std::int64_t>(::getpid()));
  writer.key("server");
  writer.string(url);
  writer.end_object();
  return out;
}

void record_connected(const std::filesystem::path& endpoint_root, std::string_view url) {
  std::error_code ignored;
  const auto logs = endpoint_root / "host" / "logs";
  std::filesystem::create_directories(logs, ignored);
  static_cast<void>(
      fs::write_file_in_place(logs / "signaling-connected.json", connected_record(url)));
}

// The text of a refused upgrade names the cloud's status, "HTTP error: 401 Unauthorized".
std::string handshake_failure(const beast::error_code& error,
                              const websocket::response_type& response) {
  if (error == websocket::error::upgrade_declined && response.result_int() != 0) {
    return fmt::format("HTTP error: {} {}", response.result_int(),
                       std::string_view(http::obsolete_reason(response.result())));
  }
  return error.message();
}

struct Target {
  std::string host;      // as the socket and the certificate check see it, without brackets
  std::string port;      // decimal
  std::string authority; // the Host header
  std::string resource;  // path and query
  bool secure = false;
};

// Sends the queue's texts in order; ends when every sender is gone, a write fails or the
// connection stops it after an orderly close (what is still queued is then dropped).
template <class Socket>
asio::awaitable<void> run_signaling_writer(std::shared_ptr<Socket> socket,
                                           async::mpsc::Receiver<std::string> queue,
                                           std::shared_ptr<bool> stopped) {
  while (true) {
    auto next = co_await queue.recv();
    if (!next || *stopped)
      co_return;
    socket->text(true);
    beast::error_code error;
    co_await socket->async_write(asio::buffer(*next),
                                 asio::redirect_error(asio::use_awaitable, error));
    if (error || *stopped)
      co_return;
  }
}

template <class Socket>
asio::awaitable<std::string> read_loop(std::shared_ptr<Socket> socket, SignalingInputs& inputs,
                                       SignalingConnectionOptions& options,
                                       const std::filesystem::path& endpoint_root) {
  record_connected(endpoint_root, inputs.url);

  auto [sender, receiver] = async::mpsc::channel<std::string>(kSignalingQueueCapacity);
  auto stopped = std::make_shared<bool>(false);
  // On the connection's strand, so that reads and writes of the one socket never overlap.
  asio::co_spawn(co_await asio::this_coro::executor,
                 run_signaling_writer(socket, std::move(receiver), stopped), asio::detached);

  SignalingContext context{inputs.adb_path, inputs.scrcpy_server_path, inputs.runtime,
                           std::move(sender)};
  const std::string announce = write_outbound_signal(outbound::RelayConfig{inputs.relays});
  if (auto queued = co_await context.writer.send(announce); !queued)
    co_return std::string(kWriterUnavailable);

  if (options.on_reading)
    options.on_reading();
  beast::flat_buffer buffer;
  while (true) {
    beast::error_code error;
    co_await socket->async_read(buffer, asio::redirect_error(asio::use_awaitable, error));
    if (error == websocket::error::closed) {
      for (auto& [id, session] : context.sessions)
        session.abort();
      context.sessions.clear();
      options.on_orderly_close(context);
      *stopped = true;
      co_return std::string(kConnectionClosed);
    }
    if (error)
      co_return error.message();
    if (!socket->got_text()) {
      buffer.consume(buffer.size());
      continue;
    }
    std::string text = beast::buffers_to_string(buffer.data());
    buffer.consume(buffer.size());
    if (auto ended = co_await options.handle_signal(std::move(text), context))
      co_return std::move(*ended);
  }
}

template <class Socket>
void configure(Socket& socket, const std::string& authorization,
               const SignalingConnectionOptions& options) {
  socket.read_message_max(kSignalingMessageMax);
  websocket::stream_base::timeout timeout{};
  timeout.handshake_timeout = options.open_limit;
  timeout.idle_timeout = options.silence_limit;
  timeout.keep_alive_pings = true;
  socket.set_option(timeout);
  socket.set_option(
      websocket::stream_base::decorator([authorization](websocket::request_type& request) {
        request.set(http::field::authorization, authorization);
      }));
}

asio::awaitable<Result<tcp::resolver::results_type>> resolve(const Target& target) {
  tcp::resolver resolver(co_await asio::this_coro::executor);
  beast::error_code error;
  auto results = co_await resolver.async_resolve(target.host, target.port,
                                                 asio::redirect_error(asio::use_awaitable, error));
  if (error)
    co_return fail(error.message());
  co_return results;
}

// TLS over the connected socket: the server name in SNI (an address literal may not go there)
// and the certificate checked against the system's roots and the URL's host.
template <class Socket>
asio::awaitable<std::optional<std::string>> secure(Socket& socket, const Target& target) {
  if constexpr (std::is_same_v<typename Socket::next_layer_type, beast::tcp_stream>) {
    co_return std::nullopt;
  } else {
    auto& stream = socket.next_layer();
    beast::error_code address_error;
    static_cast<void>(asio::ip::make_address(target.host, address_error));
    if (address_error && !SSL_set_tlsext_host_name(stream.native_handle(), target.host.c_str()))
      co_return std::string("TLS server name refused");
    stream.set_verify_callback(ssl::host_name_verification(target.host));
    beast::error_code error;
    co_await stream.async_handshake(ssl::stream_base::client,
                                    asio::redirect_error(asio::use_awaitable, error));
    if (error)
      co_return error.message();
    co_return std::nullopt;
  }
}

template <class Socket>
asio::awaitable<std::string> open_and_run(std::shared_ptr<Socket> socket, Target target,
                                          std::string authorization, SignalingInputs& inputs,
                                          SignalingConnectionOptions& options) {
  auto resolved = co_await resolve(target);
  if (!resolved)
    co_return std::string(kConnectFailedPrefix) + resolved.error().message;
  auto& lowest = beast::get_lowest_layer(*socket);
  lowest.expires_after(options.open_limit);
  beast::error_code error;
  co_await lowest.async_connect(*resolved, asio::redirect_error(asio::use_awaitable, error));
  if (error)
    co_return std::string(kConnectFailedPrefix) + error.message();
  if (auto refused = co_await secure(*socket, target))
    co_return std::string(kConnectFailedPrefix) + *refused;
  // From here the upgrade's own limit and then the silence limit bound the socket.
  lowest.expires_never();
  configure(*socket, authorization, options);
  websocket::response_type response;
  co_await socket->async_handshake(response, target.authority, target.resource,
                                   asio::redirect_error(asio::use_awaitable, error));
  if (error)
    co_return std::string(kConnectFailedPrefix) + handshake_failure(error, response);
  auto root = options.endpoint_root();
  if (!root)
    co_return root.error().message;
  co_return co_await read_loop(socket, inputs, options, *root);
}

} // namespace

std::string signaling_origin() {
  auto url = url::Url::parse(shell::built_in_runtime_profile().server_url);
  if (!url)
    return std::string(kSignalingPath);
  std::string host(url->host());
  if (url->port())
    host += fmt::format(":{}", *url->port());
  return "wss://" + host + std::string(kSignalingPath);
}

bool is_local_network_host(std::string_view host) {
  if (host == "localhost")
    return true;
  std::string bare(host);
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']')
    bare = bare.substr(1, bare.size() - 2);
  beast::error_code error;
  const auto address = asio::ip::make_address(bare, error);
  if (error)
    return false;
  if (address.is_v4()) {
    const auto bytes = address.to_v4().to_bytes();
    return bytes[0] == 127 || bytes[0] == 10 || (bytes[0] == 172 && (bytes[1] & 0xF0) == 16) ||
           (bytes[0] == 192 && bytes[1] == 168);
  }
  const auto v6 = address.to_v6();
  if (v6.is_v4_mapped())
    return is_local_network_host(asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string());
  const auto bytes = v6.to_bytes();
  return v6.is_loopback() || (bytes[0] & 0xFE) == 0xFC || v6.is_link_local();
}

Result<std::filesystem::path> packaged_endpoint_root() {
  auto endpoint = adb::packaged_adb_endpoint();
  if (!endpoint)
    return fail(std::move(endpoint.error()));
  return (*endpoint)->root;
}

boost::asio::awaitable<std::string> run_signaling_connection(SignalingInputs inputs,
                                                             SignalingConnectionOptions options) {
  if (inputs.url != options.origin)
    co_return std::string(kOriginRejected);
  auto parsed = url::Url::parse(inputs.url);
  if (!parsed)
    co_return parsed.error().message;
  if (parsed->scheme() != "ws" && parsed->scheme() != "wss")
    co_return std::string(kSchemeRefused);
  Target target;
  target.secure = parsed->scheme() == "wss";
  target.host = std::string(parsed->host());
  if (parsed->host_kind() == url::HostKind::Ipv6)
    target.host = target.host.substr(1, target.host.size() - 2);
  const auto port = parsed->port_or_default();
  target.port = std::to_string(port.value_or(target.secure ? 443 : 80));
  target.authority = std::string(parsed->host());
  if (parsed->port())
    target.authority += ":" + target.port;
  target.resource = parsed->path();
  if (auto query = parsed->query())
    target.resource += "?" + std::string(*query);
  if (!target.secure && !is_local_network_host(target.host))
    co_return std::string(kCleartextRefused);
  if (!valid_header_value(inputs.credential))
    co_return std::string(kInvalidCredential);
  std::string authorization = "Host " + inputs.credential;
  auto executor = co_await asio::this_coro::executor;
  if (!target.secure) {
    auto socket = std::make_shared<websocket::stream<beast::tcp_stream>>(executor);
    co_return co_await open_and_run(socket, std::move(target), std::move(authorization), inputs,
                                    options);
  }
  // The system's roots (SSL_CERT_FILE and SSL_CERT_DIR are honoured), the peer verified.
  auto tls = std::make_shared<ssl::context>(ssl::context::tls_client);
  tls->set_default_verify_paths();
  tls->set_verify_mode(ssl::verify_peer);
  using Socket = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
  auto owned = std::make_shared<Socket>(executor, *tls);
  // The context lives as long as the socket that uses it, which the writer may outlive us with.
  std::shared_ptr<Socket> socket(owned.get(), [owned, tls](Socket*) mutable {
    owned.reset();
    tls.reset();
  });
  co_return co_await open_and_run(socket, std::move(target), std::move(authorization), inputs,
                                  options);
}

} // namespace kavro::host

#include "host/signaling/signaling_connection.hpp"

#include "adb/packaged_endpoint.hpp"
#include "core/fs/snapshot_writer.hpp"
#include "core/fs/write_in_place.hpp"
#include "core/http/reason_phrase.hpp"
#include "core/json/writer.hpp"
#include "core/net/websocket.hpp"
#include "core/url/ip_address.hpp"
#include "core/url/url.hpp"
#include "host/signaling/detail/host_signal.hpp"
#include "shell/runtime_profile.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <map>
#include <memory>
#include <mutex>
#include <unistd.h>

namespace kavro::host {
namespace {

namespace asio = boost::asio;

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

// The record's one writer for each endpoint root (the program has one, a test a few).
fs::SnapshotWriter<std::string>& connected_record_writer(const std::filesystem::path& logs) {
  static std::mutex mutex;
  static auto* const writers =
      new std::map<std::filesystem::path, fs::SnapshotWriter<std::string>>();
  std::lock_guard lock(mutex);
  auto found = writers->find(logs);
  if (found == writers->end()) {
    found =
        writers
            ->emplace(logs, fs::SnapshotWriter<std::string>([logs](const std::string& record) {
                        std::error_code error;
                        std::filesystem::create_directories(logs, error);
                        if (error)
                          return Status(fail(error.message()));
                        return fs::write_file_in_place(logs / "signaling-connected.json", record);
                      }))
            .first;
  }
  return found->second;
}

// Written before the connection announces anything, off the runtime's threads; its failures are
// ignored.
asio::awaitable<void> record_connected(const std::filesystem::path& endpoint_root,
                                       std::string_view url) {
  const auto logs = endpoint_root / "host" / "logs";
  auto& writer = connected_record_writer(logs);
  std::string record = connected_record(url);
  static_cast<void>(co_await writer.save(std::move(record)));
}

// The text of a refused upgrade names the cloud's status, "HTTP error: 401 Unauthorized".
std::string handshake_failure(const net::HandshakeFailure& failure) {
  if (failure.status != 0)
    return "HTTP error: " + http::status_text(static_cast<int>(failure.status));
  return failure.message;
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
asio::awaitable<void> run_signaling_writer(std::shared_ptr<net::WebSocket> socket,
                                           async::mpsc::Receiver<std::string> queue,
                                           std::shared_ptr<bool> stopped) {
  while (true) {
    auto next = co_await queue.recv();
    if (!next || *stopped)
      co_return;
    auto written = co_await socket->write_text(*next);
    if (!written || *stopped)
      co_return;
  }
}

asio::awaitable<std::string> read_loop(std::shared_ptr<net::WebSocket> socket,
                                       SignalingInputs& inputs, SignalingConnectionOptions& options,
                                       const std::filesystem::path& endpoint_root) {
  co_await record_connected(endpoint_root, inputs.url);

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
  while (true) {
    auto message = co_await socket->read();
    if (!message && message.error().kind == net::WebSocketError::Kind::closed) {
      for (auto& [id, session] : context.sessions)
        session.abort();
      context.sessions.clear();
      options.on_orderly_close(context);
      *stopped = true;
      co_return std::string(kConnectionClosed);
    }
    if (!message)
      co_return std::move(message.error().message);
    if (!message->text)
      continue;
    if (auto ended = co_await options.handle_signal(std::move(message->bytes), context))
      co_return std::move(*ended);
  }
}

asio::awaitable<std::string> open_and_run(Target target, std::string authorization,
                                          SignalingInputs& inputs,
                                          SignalingConnectionOptions& options) {
  // Connect and TLS within the open limit; from there the upgrade's own limit and then the
  // silence limit bound the socket.
  auto stream =
      co_await net::Stream::connect(target.host, target.port, target.secure, options.open_limit);
  if (!stream)
    co_return std::string(kConnectFailedPrefix) + stream.error().message;
  net::ClientHandshake handshake;
  handshake.authority = target.authority;
  handshake.resource = target.resource;
  handshake.headers = {{"Authorization", std::move(authorization)}};
  handshake.settings.read_message_max = kSignalingMessageMax;
  handshake.settings.handshake_timeout = options.open_limit;
  handshake.settings.idle_timeout = options.silence_limit;
  handshake.settings.keep_alive_pings = true;
  auto upgraded = co_await net::WebSocket::handshake(std::move(*stream), std::move(handshake));
  if (!upgraded)
    co_return std::string(kConnectFailedPrefix) + handshake_failure(upgraded.error());
  auto socket = std::make_shared<net::WebSocket>(std::move(*upgraded));
  auto root = inputs.runtime.context.endpoint_root();
  if (!root)
    co_return root.error().message;
  co_return co_await read_loop(std::move(socket), inputs, options, *root);
}

} // namespace

std::string signaling_origin() {
  return signaling_origin_of(shell::built_in_runtime_profile().server_url);
}

std::string signaling_origin_of(std::string_view server) {
  auto url = url::Url::parse(server);
  if (!url)
    return std::string(kSignalingPath);
  // Registration admits plain http only for a server on this machine or a private network, and
  // stores ws for it; every other server is reached over wss.
  const bool cleartext = url->scheme() == "http" && url::is_local_network_host(url->host());
  if (!url->set_scheme(cleartext ? "ws" : "wss"))
    return std::string(kSignalingPath);
  url->set_path(kSignalingPath);
  url->set_query(std::nullopt);
  url->set_fragment(std::nullopt);
  return url->href();
}

EndpointRoot packaged_endpoint_root(adb::PrivateAdb& adb) {
  return [&adb]() -> Result<std::filesystem::path> {
    auto endpoint = adb::packaged_adb_endpoint(adb);
    if (!endpoint)
      return fail(std::move(endpoint.error()));
    return (*endpoint)->root;
  };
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
  // ws carries the credential in the clear: only to this machine or a private network, by the
  // same rule registration applies to the server's http address.
  if (!target.secure && !url::is_local_network_host(target.host))
    co_return std::string(kCleartextRefused);
  if (!valid_header_value(inputs.credential))
    co_return std::string(kInvalidCredential);
  std::string authorization = "Host " + inputs.credential;
  co_return co_await open_and_run(std::move(target), std::move(authorization), inputs, options);
}

} // namespace kavro::host

/*
 * Runs the host's whole start-up path once and reports the first thing that fails. It makes sure a
 * private ADB server is running, probes it, loads the host configuration or registers to obtain
 * one, and then runs host signaling until a status file shows this process as connected.
 * Registration uses the saved login to get a token and spends that token in a second request. The
 * checks sit between starting and stopping the ADB server, so their result is held until the
 * clean-up is done.
 */
#include "cloud/host_acceptance.hpp"

#include "adb/packaged_endpoint.hpp"
#include "adb/port_probe.hpp"
#include "adb/private_adb.hpp"
#include "adb/private_server.hpp"
#include "adb/supervision.hpp"
#include "cloud/detail/registration.hpp"
#include "cloud/host_config.hpp"
#include "cloud/saved_login.hpp"
#include "cloud/server_url.hpp"
#include "core/async/runtime.hpp"
#include "core/async/task.hpp"
#include "core/fs/file_reading.hpp"
#include "core/http/reason_phrase.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "host/signaling/signaling_connection.hpp"
#include "mirror/server_file.hpp"
#include "shell/runtime_profile.hpp"

#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <optional>
#include <unistd.h>

namespace kavro::cloud {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The probe's result: the reply's 12 bytes or the I/O error's text.
asio::awaitable<Status> adb_diagnostic(const adb::PackagedAdbEndpoint& endpoint,
                                       std::chrono::milliseconds reply_limit) {
  tcp::socket socket(co_await asio::this_coro::executor);
  try {
    // The reply limit does not cover connecting and sending. It applies to the read further down.
    co_await socket.async_connect(tcp::endpoint(endpoint.address, endpoint.port),
                                  asio::use_awaitable);
    co_await asio::async_write(socket, asio::buffer(kAdbProbeRequest), asio::use_awaitable);
  } catch (const boost::system::system_error& error) {
    co_return fail(error.code().message());
  }
  auto read = [](tcp::socket& from) -> asio::awaitable<Result<std::string>> {
    // Twelve bytes is the exact length of the expected reply: OKAY, four hex digits of length
    // (0004) and the four-character version 0029. async_read completes only with the full buffer,
    // so a connection closed early is reported as an I/O error.
    std::array<char, 12> reply{};
    try {
      co_await asio::async_read(from, asio::buffer(reply), asio::use_awaitable);
    } catch (const boost::system::system_error& error) {
      co_return fail(error.code().message());
    }
    co_return std::string(reply.data(), reply.size());
  };
  // Two layers of result come back: an empty outer one means the time ran out, and the inner one
  // holds the bytes or the I/O error.
  auto reply = co_await async::timeout(reply_limit, read(socket));
  if (!reply)
    co_return fail(kDeadlineElapsed);
  if (!*reply)
    co_return fail(std::move(reply->error()));
  if (**reply != kAdbExpectedReply)
    co_return fail(kAdbDiagnosticFailed);
  co_return Status{};
}

// The access token of the saved login.
Result<std::string> saved_access_token() {
  auto saved = load_login_session();
  if (!saved)
    return fail(std::move(saved.error()));
  // Reading the store worked but no login is saved, which gets its own message so that it can be
  // told apart from a read error.
  if (!*saved)
    return fail(kLoginRequired);
  auto session = json::parse(**saved);
  if (!session)
    return fail(kInvalidSession);
  // The type is tested before the value is read, so a session that is not an object, or whose
  // token is a number or null, gives the same failure as a missing token.
  if (!session->is_object() || !session->contains("access_token") ||
      !(*session)["access_token"].is_string()) {
    return fail(kAccessTokenMissing);
  }
  return (*session)["access_token"].get<std::string>();
}

// Makes two requests: the first trades the login's access token for a registration token, the
// second registers with it. Unlike register_host, it takes the signaling URL from the options
// instead of deriving it, and it puts no minimum length on the registration token.
asio::awaitable<Result<HostConfig>> register_with_saved_login(const HostAcceptanceOptions& options,
                                                              const std::filesystem::path& path) {
  auto access_token = saved_access_token();
  if (!access_token)
    co_return fail(std::move(access_token.error()));
  auto server = url::Url::parse(options.server_url);
  if (!server)
    co_return fail(std::move(server.error()));
  auto token_url = server->join(kSelfRegistrationTokenPath);
  auto register_url = server->join(kRegisterPath);
  // Both addresses are settled before the first request, so a bad one fails before a registration
  // token has been asked for.
  if (!token_url || !register_url)
    co_return fail(kServerUrlInvalid);
  CloudClient client(co_await asio::this_coro::executor, options.client);

  http::Headers authorization;
  authorization.push_back(http::Header{std::string("Authorization"), "Bearer " + *access_token});
  auto token_reply = co_await client.post(*token_url, std::move(authorization), std::nullopt);
  if (!token_reply)
    co_return fail(std::move(token_reply.error()));
  if (token_reply->status < 200 || token_reply->status > 299) {
    co_return fail("Kavro Host registration token HTTP " + http::status_text(token_reply->status));
  }
  if (token_reply->body_error)
    co_return fail(std::move(*token_reply->body_error));
  auto token_value = json::parse(token_reply->body);
  if (!token_value)
    co_return fail(std::move(token_value.error()));
  // Copied as it is, whatever its JSON type; null when absent.
  json::Value registration_token = nullptr;
  if (token_value->is_object() && token_value->contains("registration_token"))
    registration_token = (*token_value)["registration_token"];

  auto public_key = new_public_key();
  if (!public_key)
    co_return fail(std::move(public_key.error()));
  std::string body = registration_body(kAcceptanceHostName, *public_key, registration_token);
  // This request carries no Authorization header. The registration token inside the body takes its
  // place.
  auto reply = co_await client.post(*register_url, http::Headers(), std::move(body));
  if (!reply)
    co_return fail(std::move(reply.error()));
  if (reply->status < 200 || reply->status > 299)
    co_return fail("Kavro Host registration HTTP " + http::status_text(reply->status));
  if (reply->body_error)
    co_return fail(std::move(*reply->body_error));
  auto registered = json::read_record<RegistrationResponse>(reply->body);
  if (!registered)
    co_return fail(std::move(registered.error()));
  // Sealing the credential may create the machine key; both files go on the blocking pool.
  co_return co_await async::run_blocking([&]() -> Result<HostConfig> {
    auto config = build_host_config(options.signaling_url, std::move(registered->host_id),
                                    registered->credential);
    if (!config)
      return fail(std::move(config.error()));
    if (auto saved = save_host_config(*config, path); !saved)
      return fail(std::move(saved.error()));
    return config;
  });
}

// Whether the status file names this process as connected.
bool status_file_connected(const std::filesystem::path& file) {
  auto text = fs::read_whole_file(file, {.follow_links = true});
  if (!text)
    return false;
  auto value = json::parse(*text);
  if (!value || !value->is_object())
    return false;
  if (!value->contains("pid") || !value->contains("connected"))
    return false;
  const json::Value& pid = (*value)["pid"];
  const json::Value& connected = (*value)["connected"];
  // The process id keeps a file left by another process from passing as this run's connection. For
  // process 4120, a pid of 4120 with connected true passes, while the string "4120" or connected
  // false does not. The type tests come first so that get is called only on a matching type.
  return connected.is_boolean() && connected.get<bool>() && pid.is_number_integer() &&
         pid.get<std::int64_t>() == static_cast<std::int64_t>(::getpid());
}

// The order matters: ADB is probed before anything is registered, and the configuration is
// complete and its credential readable before signaling starts.
asio::awaitable<Status> acceptance_checks(const host::HostContext& context,
                                          const adb::PackagedAdbEndpoint& endpoint,
                                          HostAcceptanceOptions options) {
  const async::TimeSource& time = *options.time;
  // Gives a server that was started a moment ago time to begin answering, 800 ms by default. The
  // wait also happens when a running server is used.
  co_await time.sleep_until(time.now() + options.settle);
  if (auto answered = co_await adb_diagnostic(endpoint, options.adb_reply_limit); !answered)
    co_return answered;
  auto path = host_config_path();
  if (!path)
    co_return fail(std::move(path.error()));
  auto loaded = load_host_config(*path);
  if (!loaded)
    co_return fail(std::move(loaded.error()));
  std::optional<HostConfig> config = std::move(*loaded);
  // Registration happens only when no configuration exists. One that is present but can't be
  // loaded has already ended the run above, so it is not replaced here.
  if (!config) {
    auto registered = co_await register_with_saved_login(options, *path);
    if (!registered)
      co_return fail(std::move(registered.error()));
    config = std::move(*registered);
  }
  // An exact comparison, unlike the one in local_host_server_matches: a URL that differs only by a
  // trailing slash is rejected here.
  if (config->server_ws != options.signaling_url)
    co_return fail(kForeignHostUrl);
  auto credential = decrypt_host_credential(*config);
  if (!credential)
    co_return fail(std::move(credential.error()));
  auto scrcpy = options.scrcpy_server_path ? options.scrcpy_server_path()
                                           : mirror::packaged_scrcpy_server_path();
  if (!scrcpy)
    co_return fail(std::move(scrcpy.error()));

  host::HostServiceSettings settings{
      config->server_ws, std::move(*credential), endpoint.adb_path, std::move(*scrcpy), {}};
  auto status_file = endpoint.root / kConnectedStatusFile;
  // The context's own root, when it has one, takes precedence over the endpoint's root.
  if (auto root = context.endpoint_root(); root) {
    status_file = *root / kConnectedStatusFile;
  }
  // Signaling runs as a separate task while this coroutine watches the status file. Only the
  // signaling member of the options is moved away, so the poll settings remain usable below.
  async::Task<void> signaling = async::spawn(
      host::run_host_signaling(context, std::move(settings), std::move(options.signaling)));
  bool connected = false;
  // Each round sleeps first and then looks. By default that is 40 looks 250 ms apart, about 10
  // seconds at most, and a connection seen on the third look ends the loop after about 750 ms.
  // With polls at 0 the file is not read and the run fails.
  for (int poll = 0; poll < options.polls && !connected; ++poll) {
    co_await time.sleep_until(time.now() + options.poll_interval);
    connected = status_file_connected(status_file);
  }
  // The task is stopped whether or not it connected, and joined so that it has ended before this
  // function returns. The join result is dropped because the verdict rests on the status file
  // alone.
  signaling.abort();
  static_cast<void>(co_await signaling.join());
  if (!connected)
    co_return fail(kSignalingDidNotConnect);
  co_return Status{};
}

} // namespace

HostAcceptanceOptions built_in_acceptance_options() {
  // Values not set here, such as the poll count and the time limits for ADB, keep the defaults of
  // the structure.
  HostAcceptanceOptions options;
  options.server_url = shell::built_in_runtime_profile().server_url;
  options.signaling_url = host::signaling_origin();
  options.client.total_timeout = std::chrono::milliseconds(15000);
  options.client.environment_proxy = false;
  return options;
}

asio::awaitable<Status> run_host_acceptance(shell::AppHandle& app, host::HostContext context) {
  co_return co_await run_host_acceptance(app, std::move(context), built_in_acceptance_options());
}

asio::awaitable<Status> run_host_acceptance(shell::AppHandle&, host::HostContext context,
                                            HostAcceptanceOptions options) {
  adb::PrivateAdb& adb = context.private_adb();
  auto endpoint = adb::packaged_adb_endpoint(adb);
  if (!endpoint)
    co_return fail(std::move(endpoint.error()));
  // A server the device runtime holds and that answers is used and left running; otherwise the
  // run starts its own, and stops only that one. The probe and the start block their thread
  // while the lock is held: they run on the blocking pool.
  std::optional<process::Child> started;
  {
    // The lock is held from the look at the current server until a new one has been started, so
    // other holders of this lock can't change the server in between. It is released at the end of
    // the block, before the long checks begin.
    auto guard = co_await adb.lock().lock();
    bool held = false;
    if (guard->server) {
      auto running = adb::child_still_running(*guard->server);
      // A server counts as held only if its process is known to be running and its port answers.
      // An error while asking about the process is treated as not running, and the port is then
      // not probed.
      held = running && *running &&
             co_await adb::async_adb_port_answers((*endpoint)->port, adb.probe());
    }
    if (!held) {
      auto spawned = co_await adb::async_spawn_private_adb_server(**endpoint);
      if (!spawned)
        co_return fail(std::move(spawned.error()));
      // Kept in this function and not stored in the guarded server slot, so the process stays this
      // run's to stop.
      started.emplace(std::move(*spawned));
    }
  }
  // The result is stored instead of returned at once, so a server started above is also stopped
  // when a check has failed.
  Status result = co_await acceptance_checks(context, **endpoint, std::move(options));
  if (started) {
    auto stopped = co_await adb::terminate_child_and_wait(*started);
    // A failure to stop the server replaces the result of the checks, even when they succeeded.
    if (!stopped)
      co_return fail(std::move(stopped.error()));
  }
  co_return result;
}

} // namespace kavro::cloud

/*
 * Turns a server address, a registration token and a host name into a saved host configuration.
 * The inputs are checked before a key is made or a request is sent. The service's answer supplies
 * the host id and credential, while the signaling URL is derived from the checked server address.
 * The request body and the key are built by separate functions, so the acceptance run can use them
 * with its own request flow.
 */
#include "cloud/detail/registration.hpp"

#include "cloud/server_url.hpp"
#include "core/async/runtime.hpp"
#include "core/json/writer.hpp"
#include "core/text/base64.hpp"
#include "core/text/utf8.hpp"

#include <array>
#include <boost/asio/this_coro.hpp>
#include <openssl/rand.h>

namespace kavro::cloud {

Result<std::string> new_public_key() {
  std::array<std::uint8_t, 32> bytes{};
  // RAND_bytes returns 1 on success. With any other result the array can't be used as a key, so
  // registration stops here.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
    return fail("the system random source failed");
  return text::encode_base64(bytes);
}

std::string registration_body(std::string_view name, std::string_view public_key,
                              const json::Value& registration_token) {
  std::string out;
  json::Writer writer(out);
  writer.begin_object();
  writer.key("location");
  writer.string(kSiteLabel);
  writer.key("name");
  writer.string(name);
  writer.key("public_key");
  writer.string(public_key);
  writer.key("registration_token");
  // Written as a JSON value rather than a string, so a caller can pass on a token of another JSON
  // type unchanged. register_host passes a string.
  writer.value(registration_token);
  writer.end_object();
  return out;
}

CloudClientSettings registration_client_settings() {
  CloudClientSettings settings;
  settings.total_timeout = std::chrono::milliseconds(20000);
  return settings;
}

std::string registration_status_text(int status) {
  return "USB 主机注册失败（HTTP " + std::to_string(status) + "）";
}

boost::asio::awaitable<Result<HostConfig>> register_host(std::string server_url,
                                                         std::string registration_token,
                                                         std::string host_name,
                                                         RegistrationOptions options) {
  auto server = options.own_server.empty()
                    ? validate_cloud_server_url(server_url)
                    : validate_cloud_server_url(server_url, options.own_server);
  if (!server)
    co_return fail(std::move(server.error()));
  // A view into host_name, which lives in the coroutine frame and so stays valid across the
  // request below.
  const std::string_view name = text::trim(host_name);
  // The token is measured in bytes and is not trimmed: 31 bytes fail and 32 pass. A name of
  // nothing but whitespace is empty after trimming and fails with the same text.
  if (registration_token.size() < kRegistrationTokenMinBytes || name.empty())
    co_return fail(kTokenOrNameInvalid);
  auto public_key = new_public_key();
  if (!public_key)
    co_return fail(std::move(public_key.error()));
  auto request_url = server->join(kRegisterPath);
  if (!request_url)
    co_return fail(std::move(request_url.error()));

  CloudClient client(co_await boost::asio::this_coro::executor, options.client);
  auto reply = co_await client.post(
      *request_url, {}, registration_body(name, *public_key, json::Value(registration_token)));
  if (!reply)
    co_return fail(std::string(kConnectCentralFailedPrefix) + reply.error().message);
  // The status is tested before the body, so an HTTP 500 with an unreadable body is reported as
  // the status, not as an invalid reply.
  if (reply->status < 200 || reply->status > 299)
    co_return fail(registration_status_text(reply->status));
  if (reply->body_error)
    co_return fail(kRegistrationReplyInvalid);
  auto registered = json::read_record<RegistrationResponse>(reply->body);
  if (!registered)
    co_return fail(kRegistrationReplyInvalid);

  // The server address is moved away here, which is possible only because the request URL was
  // joined from it earlier.
  auto signaling = signaling_url_for_server(std::move(*server));
  if (!signaling)
    co_return fail(std::move(signaling.error()));
  // Sealing the credential may create the machine key; both files go on the blocking pool.
  co_return co_await async::run_blocking([&]() -> Result<HostConfig> {
    // The lambda uses this coroutine's locals by reference. They stay alive because the coroutine
    // is suspended in co_await until the blocking work ends.
    auto config = build_host_config(std::move(*signaling), std::move(registered->host_id),
                                    registered->credential, options.protection);
    if (!config)
      return fail(std::move(config.error()));
    // The configuration is returned only once it has been saved, so success means the file has
    // been written.
    if (auto saved = save_host_config(*config, options.config_path); !saved)
      return fail(std::move(saved.error()));
    return config;
  });
}

} // namespace kavro::cloud

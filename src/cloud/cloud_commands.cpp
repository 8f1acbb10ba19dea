/*
 * Makes host setup and the saved login callable by name through the shell's command registry. Host
 * setup is a chain: find the configuration path, register at the service, which also saves the
 * configuration, then start the host service with that same configuration. The first failing step
 * ends the chain and its error goes back to the caller. The server check works from the saved
 * configuration, and the login commands hand straight over to the session store.
 */
#include "cloud/cloud_commands.hpp"

#include "cloud/detail/registration.hpp"
#include "cloud/host_service.hpp"
#include "cloud/saved_login.hpp"
#include "cloud/server_url.hpp"

#include <optional>

namespace kavro::cloud {
namespace {

using shell::arg;
using Text = std::string;

boost::asio::awaitable<Result<std::string>> configure_usb_host(host::HostContext host_context,
                                                               async::Runtime& runtime,
                                                               Text server_url, Text token,
                                                               Text host_name) {
  auto path = host_config_path();
  if (!path)
    co_return fail(std::move(path.error()));
  RegistrationOptions options;
  options.config_path = *path;
  // register_host has written the file by the time it succeeds. If starting the service then
  // fails, the command reports an error, but nothing here takes the saved configuration back.
  auto config = co_await register_host(std::move(server_url), std::move(token),
                                       std::move(host_name), std::move(options));
  if (!config)
    co_return fail(std::move(config.error()));
  // Copied out first because the whole configuration is moved into start_host_service below.
  std::string host_id = config->host_id;
  if (auto started = co_await start_host_service(host_context, runtime, std::move(*config));
      !started)
    co_return fail(std::move(started.error()));
  co_return host_id;
}

} // namespace

Result<bool> local_host_server_matches(const std::string& server_url) {
  auto config = load_host_config();
  if (!config)
    return fail(std::move(config.error()));
  if (!*config)
    return false;
  auto server = validate_cloud_server_url(server_url);
  if (!server)
    return fail(std::move(server.error()));
  // The configuration holds a signaling URL, not the server address the caller gives, so the
  // address is turned into its signaling URL before the two are compared.
  auto signaling = signaling_url_for_server(std::move(*server));
  if (!signaling)
    return fail(std::move(signaling.error()));
  return same_url_ignoring_trailing_slash((*config)->server_ws, *signaling);
}

Status register_cloud_commands(shell::CommandRegistry& registry,
                               const host::HostContext& host_context, async::Runtime& runtime) {
  // The command keeps its own copy of the host context but only a reference to the runtime, so the
  // runtime must outlive the registered commands.
  registry.add(
      "configure_usb_host",
      [host_context, &runtime](Text server_url, Text token, Text host_name) {
        return configure_usb_host(host_context, runtime, std::move(server_url), std::move(token),
                                  std::move(host_name));
      },
      arg<Text>("serverUrl"), arg<Text>("registrationToken"), arg<Text>("hostName"));
  registry.add("local_host_server_matches", local_host_server_matches, arg<Text>("serverUrl"));
  registry.add(
      "save_login_session", [](Text session) { return store_login_session(std::move(session)); },
      arg<Text>("sessionJson"));
  registry.add("load_login_session", [] { return load_login_session(); });
  registry.add("clear_login_session", [] { return clear_login_session(); });
  return registry.status();
}

} // namespace kavro::cloud

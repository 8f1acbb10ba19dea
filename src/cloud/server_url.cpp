/*
 * Decides whether an address may serve as the cloud server and derives the signaling address from
 * it. The validators return the parsed URL, and signaling_url_for_server rewrites its own copy of
 * such a URL part by part.
 */
#include "cloud/server_url.hpp"

#include "core/text/utf8.hpp"
#include "shell/runtime_profile.hpp"

namespace kavro::cloud {

Result<url::Url> validate_cloud_server_url(std::string_view address) {
  return validate_cloud_server_url(address, shell::built_in_runtime_profile().server_url);
}

Result<url::Url> validate_cloud_server_url(std::string_view address, std::string_view own_server) {
  auto parsed = url::Url::parse(text::trim(address));
  if (!parsed)
    return fail(kServerUrlInvalid);
  // An origin is scheme, host and port, so a path or query in the address does not matter here.
  // Being first, this check answers for a foreign http address too.
  if (parsed->origin() != own_server)
    return fail(kForeignServer);
  const std::string_view scheme = parsed->scheme();
  if ((scheme != "http" && scheme != "https") || !parsed->has_host())
    return fail(kSchemeNotHttp);
  if (scheme == "http" && !is_local_network_host(parsed->host()))
    return fail(kPublicServerNeedsHttps);
  return parsed;
}

Result<std::string> signaling_url_for_server(url::Url server) {
  const std::string_view scheme = server.scheme() == "https" ? "wss" : "ws";
  if (!server.set_scheme(scheme))
    return fail(kSignalingUrlUnavailable);
  server.set_path(kHostSignalingPath);
  server.set_query(std::nullopt);
  server.set_fragment(std::nullopt);
  if (!server.username().empty() && !server.set_username(""))
    return fail(kSignalingUrlUnavailable);
  if (!server.password().empty() && !server.set_password(""))
    return fail(kSignalingUrlUnavailable);
  return server.href();
}

bool same_url_ignoring_trailing_slash(std::string_view a, std::string_view b) {
  while (a.ends_with('/'))
    a.remove_suffix(1);
  while (b.ends_with('/'))
    b.remove_suffix(1);
  return a == b;
}

} // namespace kavro::cloud

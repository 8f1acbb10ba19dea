/*
 * Builds the page's policy text by appending directives to one string in a fixed order. The two
 * media origins are inserted exactly as given, while the service URL is first reduced to its host
 * and port.
 */
#include "shell/startup/content_security_policy.hpp"

#include "core/url/url.hpp"

#include <optional>

namespace kavro::shell {
namespace {

// "https://host[:port] wss://host[:port]" of the service, or nothing when the URL is unusable.
std::string service_sources(std::string_view server_url) {
  auto url = url::Url::parse(server_url);
  if (!url || !url->has_host())
    return {};
  std::string authority(url->host());
  // Scheme and path are dropped, so a host h with port 8443 gives "h:8443" under both https and
  // wss.
  if (const std::optional<std::uint16_t> port = url->port()) {
    authority += ':';
    authority += std::to_string(*port);
  }
  // The trailing blank lets the caller append the loopback source directly; an unusable URL yields
  // empty text, leaving connect-src with loopback alone.
  return "https://" + authority + " wss://" + authority + " ";
}

} // namespace

std::string content_security_policy(const PolicyOrigins& origins) {
  std::string policy;
  const auto directive = [&policy](std::string_view name, std::string_view sources) {
    if (!policy.empty())
      policy += "; ";
    policy += name;
    policy += ' ';
    policy += sources;
  };
  directive("default-src", "'self'");
  directive("script-src", "'self'");
  directive("style-src", "'self' 'unsafe-inline'");
  directive("img-src", "'self' " + origins.asset_origin + " data: blob:");
  directive("font-src", "'self' data:");
  directive("connect-src", service_sources(origins.server_url) + "ws://127.0.0.1:*");
  directive("media-src",
            "'self' " + origins.asset_origin + " kavro-media: " + origins.media_origin + " blob:");
  directive("object-src", "'none'");
  directive("frame-src", "'none'");
  directive("base-uri", "'none'");
  directive("form-action", "'none'");
  return policy;
}

} // namespace kavro::shell

#include "cloud/server_url.hpp"

#include "core/text/utf8.hpp"
#include "core/url/ip_address.hpp"
#include "shell/runtime_profile.hpp"

#include <variant>

namespace kavro::cloud {
namespace {

bool is_local_ipv4(std::uint32_t address) {
  const unsigned first = address >> 24;
  const unsigned second = (address >> 16) & 0xFF;
  return first == 10 || first == 127 || (first == 172 && second >= 16 && second <= 31) ||
         (first == 192 && second == 168);
}

bool is_local_ipv6(const url::Ipv6Address& address) {
  constexpr url::Ipv6Address loopback{0, 0, 0, 0, 0, 0, 0, 1};
  const unsigned first_byte = address[0] >> 8;
  return address == loopback || first_byte == 0xFC || first_byte == 0xFD;
}

} // namespace

Result<url::Url> validate_cloud_server_url(std::string_view address) {
  return validate_cloud_server_url(address, shell::built_in_runtime_profile().server_url);
}

Result<url::Url> validate_cloud_server_url(std::string_view address, std::string_view own_server) {
  auto parsed = url::Url::parse(text::trim(address));
  if (!parsed)
    return fail(std::string(kServerUrlInvalid));
  if (parsed->origin() != own_server)
    return fail(std::string(kForeignServer));
  const std::string_view scheme = parsed->scheme();
  if ((scheme != "http" && scheme != "https") || !parsed->has_host())
    return fail(std::string(kSchemeNotHttp));
  if (scheme == "http" && !is_local_network_host(parsed->host()))
    return fail(std::string(kPublicServerNeedsHttps));
  return parsed;
}

Result<std::string> signaling_url_for_server(url::Url server) {
  const std::string_view scheme = server.scheme() == "https" ? "wss" : "ws";
  if (!server.set_scheme(scheme))
    return fail(std::string(kSignalingUrlUnavailable));
  server.set_path(kHostSignalingPath);
  server.set_query(std::nullopt);
  server.set_fragment(std::nullopt);
  if (!server.username().empty() && !server.set_username(""))
    return fail(std::string(kSignalingUrlUnavailable));
  if (!server.password().empty() && !server.set_password(""))
    return fail(std::string(kSignalingUrlUnavailable));
  return server.href();
}

bool same_url_ignoring_trailing_slash(std::string_view a, std::string_view b) {
  while (a.ends_with('/'))
    a.remove_suffix(1);
  while (b.ends_with('/'))
    b.remove_suffix(1);
  return a == b;
}

bool is_local_network_host(std::string_view host) {
  if (host.size() == 9) {
    bool localhost = true;
    constexpr std::string_view kLocalhost = "localhost";
    for (std::size_t i = 0; i < host.size(); ++i) {
      const char c = host[i];
      const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      localhost = localhost && lower == kLocalhost[i];
    }
    if (localhost)
      return true;
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  const auto address = url::parse_ip_literal(host);
  if (!address)
    return false;
  if (const auto* v4 = std::get_if<std::uint32_t>(&*address))
    return is_local_ipv4(*v4);
  return is_local_ipv6(std::get<url::Ipv6Address>(*address));
}

} // namespace kavro::cloud

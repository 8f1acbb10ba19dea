/*
 * Judges a URL by its text and two network permissions, and joins a provider's base URL with an
 * endpoint path. The endpoint check goes from scheme and credentials through the host to the
 * address, and the first test that fails picks the error. A host name that is no IP literal gets
 * no address test here; is_ai_address_allowed holds the rule for addresses. The functions keep no
 * state between calls.
 */
#include "ai/transport/policy.hpp"

#include "core/text/utf8.hpp"
#include "shell/runtime_profile.hpp"

#include <vector>

namespace kavro::ai {
namespace {

constexpr std::string_view kLocalhost = "localhost";
constexpr std::string_view kLocalhostSuffix = ".localhost";

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    c = lower(c);
  return out;
}

// Brackets go first so that "[::1]" can be read as an IP literal, then trailing dots, so
// "localhost." counts as "localhost". The result is a view into the caller's text and may be
// empty.
std::string_view normalise_host(std::string_view host) {
  while (!host.empty() && (host.front() == '[' || host.front() == ']'))
    host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']'))
    host.remove_suffix(1);
  while (!host.empty() && host.back() == '.')
    host.remove_suffix(1);
  return host;
}

bool is_local_name(std::string_view host) {
  const std::string lower_host = lowered(host);
  return lower_host == kLocalhost ||
         (lower_host.size() > kLocalhost.size() && lower_host.ends_with(kLocalhostSuffix));
}

bool is_true_member(const json::Value& value, std::string_view name) {
  if (!value.is_object())
    return false;
  const auto found = value.find(name);
  return found != value.end() && found->is_boolean() && found->get<bool>();
}

// Empty segments are dropped, so "/v1//chat/" gives "v1" and "chat". The views point into `path`,
// whose text has to outlive them.
std::vector<std::string_view> segments_of(std::string_view path) {
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t slash = std::min(path.find('/', start), path.size());
    if (slash > start)
      segments.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return segments;
}

} // namespace

NetworkPermissions read_network_permissions(const json::Value& model_metadata) {
  return {.allow_local_ai = is_true_member(model_metadata, "allowLocalAi"),
          .allow_lan_ai = is_true_member(model_metadata, "allowLanAi")};
}

bool is_ai_address_allowed(const url::IpAddress& address, NetworkPermissions permissions) {
  if (const auto* ipv6 = std::get_if<url::Ipv6Address>(&address)) {
    if (*ipv6 == url::Ipv6Address{0, 0, 0, 0, 0, 0, 0, 1})
      return permissions.allow_local_ai;
    if (const auto inner = url::mapped_ipv4(*ipv6))
      return is_ai_address_allowed(url::IpAddress(*inner), permissions);
    // Dropping nine bits leaves the top seven of the first group, the prefix fc00::/7: 0xfd12 and
    // 0xfc00 both give 0x7e, while 0xfe80 gives 0x7f and goes on to the global test.
    if (((*ipv6)[0] >> 9) == (0xfc00 >> 9))
      return permissions.allow_lan_ai;
    return url::is_global_ip_address(address);
  }
  const std::uint32_t ipv4 = std::get<std::uint32_t>(address);
  const unsigned a = ipv4 >> 24;
  const unsigned b = (ipv4 >> 16) & 0xff;
  if (a == 127)
    return permissions.allow_local_ai;
  if (a == 10 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168))
    return permissions.allow_lan_ai;
  return url::is_global_ip_address(address);
}

bool is_plain_http_allowed(std::string_view host, NetworkPermissions permissions) {
  const auto address = url::parse_ip_literal(host);
  if (!address || !is_ai_address_allowed(*address, permissions))
    return false;
  if (const auto* ipv4 = std::get_if<std::uint32_t>(&*address))
    return (*ipv4 >> 24) == 127 || permissions.allow_lan_ai;
  return std::get<url::Ipv6Address>(*address) == url::Ipv6Address{0, 0, 0, 0, 0, 0, 0, 1} ||
         permissions.allow_lan_ai;
}

bool is_cloud_service_host(std::string_view host, std::string_view cloud_host) {
  const std::string lower_host = lowered(host);
  const std::string lower_cloud = lowered(cloud_host);
  // The added dot keeps "notexample.com" from matching the cloud host "example.com".
  return lower_host == lower_cloud || lower_host.ends_with("." + lower_cloud);
}

Status check_ai_endpoint_policy(const url::Url& url, NetworkPermissions permissions) {
  return check_ai_endpoint_policy(url, permissions, shell::built_in_runtime_profile().server_url);
}

Status check_ai_endpoint_policy(const url::Url& url, NetworkPermissions permissions,
                                std::string_view cloud_server_url) {
  const bool http = url.scheme() == "http";
  if ((!http && url.scheme() != "https") || !url.username().empty() || !url.password().empty())
    return ai_fail(kCredentialsOrSchemeRefused);
  if (!url.has_host())
    return ai_fail(kNoHost);
  const std::string_view host = normalise_host(url.host());
  if (const auto cloud = url::Url::parse(cloud_server_url);
      cloud && cloud->has_host() && is_cloud_service_host(host, cloud->host())) {
    return ai_fail(kCloudServiceRefused);
  }
  const bool local_name = is_local_name(host);
  if (local_name && !permissions.allow_local_ai)
    return ai_fail(kLocalAiOff);
  const auto literal = url::parse_ip_literal(host);
  if (literal && !is_ai_address_allowed(*literal, permissions))
    return ai_fail(kAddressBlocked);
  // Plain HTTP is left to local names, which passed their permission above, to literals that
  // is_plain_http_allowed accepts and, under allow_lan_ai, to other host names.
  if (http && !local_name && !is_plain_http_allowed(host, permissions) &&
      !(permissions.allow_lan_ai && !literal)) {
    return ai_fail(kHttpsRequired);
  }
  return {};
}

Result<std::string> validate_api_base_url(std::string_view base_url, std::string_view endpoint) {
  auto url = url::Url::parse(text::trim(base_url));
  if (!url)
    return fail(kInvalidApiBaseUrl);
  if ((url->scheme() != "http" && url->scheme() != "https") || !url->username().empty() ||
      !url->password().empty() || url->query() || url->fragment()) {
    return fail(kBaseUrlExtrasRefused);
  }
  if (endpoint.find("://") != std::string_view::npos || endpoint.starts_with("//") ||
      endpoint.find_first_of("?#\\") != std::string_view::npos) {
    return fail(kEndpointNotRelative);
  }
  const std::string base_path = url->path();
  const std::vector<std::string_view> base = segments_of(base_path);
  const std::vector<std::string_view> tail = segments_of(endpoint);
  // Dot segments would climb out of the base path, and "%" could hide them as "%2e%2e".
  for (std::string_view segment : tail) {
    if (segment == "." || segment == ".." || segment.find('%') != std::string_view::npos)
      return fail(kEndpointUnsafeSegment);
  }
  // Tries the longest overlap first. For base "/api/v1" and endpoint "v1/chat", 2 fails because
  // api, v1 differs from v1, chat; 1 matches on v1, so the path becomes "/api/v1/chat". At 0 the
  // whole endpoint is appended.
  std::size_t overlap = std::min(base.size(), tail.size());
  for (; overlap > 0; --overlap) {
    if (std::equal(base.end() - static_cast<std::ptrdiff_t>(overlap), base.end(), tail.begin()))
      break;
  }
  std::string path;
  for (std::string_view segment : base) {
    path += '/';
    path += segment;
  }
  for (std::size_t i = overlap; i < tail.size(); ++i) {
    path += '/';
    path += tail[i];
  }
  url->set_path(path.empty() ? "/" : path);
  return url->href();
}

} // namespace kavro::ai

#include "core/http/pinning.hpp"

#include <cstdlib>

namespace kavro::http {
namespace {

std::string_view without_brackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    return host.substr(1, host.size() - 2);
  return host;
}

} // namespace

std::string environment_proxy(std::string_view scheme) {
  const auto read = [](const char* name) -> std::string {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
  };
  std::string proxy = scheme == "https" ? read("https_proxy") : read("http_proxy");
  if (proxy.empty())
    proxy = scheme == "https" ? read("HTTPS_PROXY") : read("HTTP_PROXY");
  if (proxy.empty())
    proxy = read("all_proxy");
  if (proxy.empty())
    proxy = read("ALL_PROXY");
  return proxy;
}

boost::asio::awaitable<ResolveResult> resolve_host(std::string_view host, std::uint16_t port,
                                                   const Resolver& resolver,
                                                   std::chrono::milliseconds limit) {
  if (const auto literal = url::parse_ip_literal(host))
    co_return std::vector<url::IpAddress>{*literal};
  co_return co_await resolver.resolve(std::string(host), port, limit);
}

void pin_host(Pinning& pinning, const url::Url& url, const std::vector<url::IpAddress>& addresses) {
  pinning.admitted.insert(pinning.admitted.end(), addresses.begin(), addresses.end());
  if (url.host_kind() != url::HostKind::Domain)
    return;
  const std::string host(without_brackets(url.host()));
  const std::uint16_t port = url.port_or_default().value_or(url.scheme() == "https" ? 443 : 80);
  // curl looks a name up with and without its trailing dot; both lead to the checked list.
  pinning.resolve.push_back(resolve_entry(host, port, addresses));
  std::string_view bare = host;
  while (bare.ends_with('.'))
    bare.remove_suffix(1);
  if (bare.size() != host.size() && !bare.empty())
    pinning.resolve.push_back(resolve_entry(bare, port, addresses));
}

boost::asio::awaitable<bool> admit_proxy(Pinning& pinning, std::string_view proxy,
                                         const Resolver& resolver,
                                         std::chrono::milliseconds limit) {
  const auto proxy_url =
      url::Url::parse(proxy.find("://") == std::string_view::npos ? "http://" + std::string(proxy)
                                                                  : std::string(proxy));
  if (!proxy_url || !proxy_url->has_host())
    co_return false;
  const std::string proxy_host(without_brackets(proxy_url->host()));
  const std::uint16_t proxy_port = proxy_url->port_or_default().value_or(1080);
  auto addresses = co_await resolve_host(proxy_host, proxy_port, resolver, limit);
  if (!addresses || addresses->empty())
    co_return false;
  if (proxy_url->host_kind() == url::HostKind::Domain)
    pinning.resolve.push_back(resolve_entry(proxy_host, proxy_port, *addresses));
  pinning.admitted.insert(pinning.admitted.end(), addresses->begin(), addresses->end());
  co_return true;
}

} // namespace kavro::http

/*
 * Collects the addresses a request may connect to. pin_host and admit_proxy add resolved addresses
 * to the Pinning's admitted list and, for a name, a curl resolve entry tying name and port to
 * them, so that curl looks nothing up itself. The other functions read the proxy settings from the
 * environment and tell whether a host goes past the proxy, comparing IP literals bit by bit and
 * names by suffix.
 */
#include "core/http/pinning.hpp"

#include "core/text/ascii.hpp"

#include <array>
#include <charconv>
#include <cstdlib>

namespace kavro::http {
namespace {

std::string_view without_brackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    return host.substr(1, host.size() - 2);
  return host;
}

// A variable that is unset and one set to nothing look the same to the callers, which then try the
// next name.
std::string read_environment(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// The address as 16 bytes (an IPv4 address in the last four) and its length in bits.
std::pair<std::array<std::uint8_t, 16>, unsigned> address_bits(const url::IpAddress& address) {
  std::array<std::uint8_t, 16> bytes{};
  if (const auto* v4 = std::get_if<std::uint32_t>(&address)) {
    // Highest byte first: 0x0A000001 becomes 10, 0, 0, 1 in bytes 12 to 15.
    for (int i = 0; i < 4; ++i)
      bytes[12 + i] = static_cast<std::uint8_t>(*v4 >> (24 - 8 * i));
    return {bytes, 32};
  }
  const auto& groups = std::get<url::Ipv6Address>(address);
  for (std::size_t i = 0; i < groups.size(); ++i) {
    bytes[2 * i] = static_cast<std::uint8_t>(groups[i] >> 8);
    bytes[2 * i + 1] = static_cast<std::uint8_t>(groups[i]);
  }
  return {bytes, 128};
}

// An entry "address" or "address/bits" against an address of the same family.
bool address_entry_matches(const url::IpAddress& host, std::string_view entry) {
  std::string_view literal = entry;
  std::optional<unsigned> prefix;
  if (const auto slash = entry.find('/'); slash != std::string_view::npos) {
    literal = entry.substr(0, slash);
    const std::string_view digits = entry.substr(slash + 1);
    unsigned bits = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), bits);
    if (error != std::errc() || end != digits.data() + digits.size() || digits.empty())
      return false;
    prefix = bits;
  }
  const auto address = url::parse_ip_literal(without_brackets(literal));
  // The variant's index is the address family; an IPv4 entry never matches an IPv6 host.
  if (!address || address->index() != host.index())
    return false;
  const auto [wanted, length] = address_bits(*address);
  const auto [given, unused] = address_bits(host);
  const unsigned bits = prefix.value_or(length);
  // A prefix longer than the address, such as /33 for IPv4, would read past its 16 bytes.
  if (bits > length)
    return false;
  const std::size_t first = length == 32 ? 12 : 0;
  for (unsigned bit = 0; bit < bits; ++bit) {
    const std::size_t byte = first + bit / 8;
    const auto mask = static_cast<std::uint8_t>(0x80U >> (bit % 8));
    if ((wanted[byte] & mask) != (given[byte] & mask))
      return false;
  }
  return true;
}

// A name entry against a host name: the name itself or one of its subdomains.
bool name_entry_matches(std::string_view host, std::string_view entry) {
  while (entry.starts_with('.'))
    entry.remove_prefix(1);
  while (entry.ends_with('.'))
    entry.remove_suffix(1);
  // An entry of dots alone is empty by now and would otherwise be a suffix of every name.
  if (entry.empty())
    return false;
  const std::string name = ascii_lowered(host);
  const std::string wanted = ascii_lowered(entry);
  if (name == wanted)
    return true;
  // The dot before the suffix keeps "notexample.org" from matching "example.org": 14 - 11 - 1
  // gives index 2, a 't'. The size check comes first, so that the index cannot wrap.
  return name.size() > wanted.size() && name.ends_with(wanted) &&
         name[name.size() - wanted.size() - 1] == '.';
}

} // namespace

std::string environment_no_proxy() {
  std::string exclusions = read_environment("no_proxy");
  if (exclusions.empty())
    exclusions = read_environment("NO_PROXY");
  return exclusions;
}

bool proxy_excluded(std::string_view host, std::string_view exclusions) {
  if (exclusions == "*")
    return true;
  host = without_brackets(host);
  while (host.ends_with('.'))
    host.remove_suffix(1);
  // Once the host is an IP literal, entries are compared only as addresses, never as name
  // suffixes.
  const auto address = url::parse_ip_literal(host);
  std::size_t at = 0;
  while (at < exclusions.size()) {
    const std::size_t end = exclusions.find_first_of(", \t", at);
    const std::string_view entry =
        exclusions.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    at = end == std::string_view::npos ? exclusions.size() : end + 1;
    // Neighbouring separators, as in "a, b", leave an empty entry between them.
    if (entry.empty())
      continue;
    if (address ? address_entry_matches(*address, entry) : name_entry_matches(host, entry))
      return true;
  }
  return false;
}

// The scheme's own variables come before all_proxy, lower case before upper. Any scheme but https
// uses the http ones.
std::string environment_proxy(std::string_view scheme) {
  std::string proxy =
      scheme == "https" ? read_environment("https_proxy") : read_environment("http_proxy");
  if (proxy.empty())
    proxy = scheme == "https" ? read_environment("HTTPS_PROXY") : read_environment("HTTP_PROXY");
  if (proxy.empty())
    proxy = read_environment("all_proxy");
  if (proxy.empty())
    proxy = read_environment("ALL_PROXY");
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
  // curl does not look up an IP literal, so admitting it is enough.
  if (url.host_kind() != url::HostKind::Domain)
    return;
  const std::string host(without_brackets(url.host()));
  const std::uint16_t port = url.port_or_default().value_or(url.scheme() == "https" ? 443 : 80);
  // curl looks a name up with and without its trailing dot; both lead to the checked list.
  pinning.resolve.push_back(resolve_entry(host, port, addresses));
  std::string_view bare = host;
  while (bare.ends_with('.'))
    bare.remove_suffix(1);
  // "example.org." is pinned a second time as "example.org"; a host of dots alone leaves no name
  // to pin.
  if (bare.size() != host.size() && !bare.empty())
    pinning.resolve.push_back(resolve_entry(bare, port, addresses));
}

boost::asio::awaitable<bool> admit_proxy(Pinning& pinning, std::string_view proxy,
                                         const Resolver& resolver,
                                         std::chrono::milliseconds limit) {
  // A proxy written without a scheme, like "proxy:3128", is parsed as an http URL.
  const auto proxy_url =
      url::Url::parse(proxy.find("://") == std::string_view::npos ? "http://" + std::string(proxy)
                                                                  : std::string(proxy));
  if (!proxy_url || !proxy_url->has_host())
    co_return false;
  const std::string proxy_host(without_brackets(proxy_url->host()));
  const std::uint16_t proxy_port = proxy_url->port_or_default().value_or(1080);
  auto addresses = co_await resolve_host(proxy_host, proxy_port, resolver, limit);
  // Nothing has been added to the pinning up to here, so a failure leaves it as it was.
  if (!addresses || addresses->empty())
    co_return false;
  if (proxy_url->host_kind() == url::HostKind::Domain)
    pinning.resolve.push_back(resolve_entry(proxy_host, proxy_port, *addresses));
  pinning.admitted.insert(pinning.admitted.end(), addresses->begin(), addresses->end());
  co_return true;
}

} // namespace kavro::http

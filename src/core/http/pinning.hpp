#pragma once

// Pinning a request's host to addresses the caller resolved and checked, and the proxy that
// libcurl would take from the environment, admitted the same way: a Session opens sockets only
// to admitted addresses.

#include "core/http/resolver.hpp"
#include "core/http/session.hpp"
#include "core/url/url.hpp"

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::http {

// The proxy for the scheme from https_proxy / http_proxy, their upper-case forms (also
// HTTP_PROXY, which libcurl ignores for http) and all_proxy; empty when none is set.
std::string environment_proxy(std::string_view scheme);

// no_proxy, else NO_PROXY; empty when neither is set.
std::string environment_no_proxy();

// Whether the exclusion list of a NO_PROXY value sends a request to `host` (a URL's host, an IPv6
// address in brackets) past the proxy, as libcurl reads the list: "*" alone excludes every host;
// otherwise entries separated by commas or blanks, a name matching itself and its subdomains
// (a leading dot changes nothing), an IP address matching itself and an address block written
// with a prefix length ("10.0.0.0/8") the addresses inside it. Letters compare case-insensitively.
bool proxy_excluded(std::string_view host, std::string_view exclusions);

// An IP literal is its own answer; a name goes to the resolver.
boost::asio::awaitable<ResolveResult> resolve_host(std::string_view host, std::uint16_t port,
                                                   const Resolver& resolver,
                                                   std::chrono::milliseconds limit);

// Admits the addresses and, for a name, pins it (with and without its trailing dot) to them.
void pin_host(Pinning& pinning, const url::Url& url, const std::vector<url::IpAddress>& addresses);

// Resolves the proxy's host and admits it: the proxy resolves the target itself, so the only
// socket then opened is to the proxy. False when the proxy text names no host or has no address.
boost::asio::awaitable<bool> admit_proxy(Pinning& pinning, std::string_view proxy,
                                         const Resolver& resolver, std::chrono::milliseconds limit);

} // namespace kavro::http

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

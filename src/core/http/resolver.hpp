#pragma once

// Name resolution as a seam: the HTTP clients that pin a host to checked addresses resolve the
// name themselves through a Resolver, so tests can script the answers.

#include "core/url/ip_address.hpp"

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

struct sockaddr;

namespace kavro::http {

enum class ResolveFailure {
  not_found, // the name has no address, or resolution failed
  timed_out, // no answer within the limit
};

using ResolveResult = std::expected<std::vector<url::IpAddress>, ResolveFailure>;

class Resolver {
public:
  virtual ~Resolver() = default;
  // The addresses of `host` (a name or an IP literal, no brackets) in the resolver's order;
  // past `limit` the answer is abandoned and the result is timed_out.
  virtual boost::asio::awaitable<ResolveResult> resolve(std::string host, std::uint16_t port,
                                                        std::chrono::milliseconds limit) const = 0;
};

// The IP address of an IPv4 or IPv6 socket address; none for any other family.
std::optional<url::IpAddress> ip_address_of(const sockaddr* address);

// The system's getaddrinfo, each call its own blocking-pool task: a name that hangs stalls
// only its own caller, who stops waiting at the limit.
const Resolver& system_resolver();

} // namespace kavro::http

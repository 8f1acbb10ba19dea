#pragma once

// IP addresses as the network rules of the program see them: one IPv4 or IPv6 address, read
// from the strict text forms only (never the lenient numeric forms of URL hosts), the test for a
// publicly routable address shared by the AI transport and the downloader, and the one test for
// a host on this machine or a private network that the cloud registration and the host's
// signaling both apply before they let anything travel in the clear.

#include "core/url/host.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace kavro::url {

// An IPv4 address as a host-order number, or an IPv6 address as eight groups.
using IpAddress = std::variant<std::uint32_t, Ipv6Address>;

// Dotted decimal (four numbers 0 to 255 without leading zeros) or the standard IPv6 text
// (compressed form and an IPv4 tail allowed, no brackets, no zone); anything else is none.
std::optional<IpAddress> parse_ip_literal(std::string_view text);

// "127.0.0.1" or "::1" (no brackets).
std::string ip_address_text(const IpAddress& address);

// The IPv4 address inside an IPv4-mapped IPv6 address (::ffff:a.b.c.d).
std::optional<std::uint32_t> mapped_ipv4(const Ipv6Address& address);

// True only for a publicly routable address: the special-purpose IPv4 blocks and every IPv6
// address outside the global unicast range (or inside its special blocks) are not; a mapped
// IPv4 address is judged as its IPv4 address.
bool is_global_ip_address(const IpAddress& address);

// "localhost" (ASCII case aside, no trailing dot), or an address literal of 10/8, 127/8,
// 172.16/12, 192.168/16, ::1 or fc00::/7; an IPv6 host may be given in brackets. Link-local,
// shared, unspecified and IPv4-mapped addresses are not local, nor is any other name.
bool is_local_network_host(std::string_view host);

} // namespace kavro::url

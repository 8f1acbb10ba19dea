#pragma once

// The host of a URL: a domain, an IPv4 or IPv6 address, an opaque host of a non-special
// scheme, or the empty host of a file URL.

#include "core/result.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace kavro::url {

enum class HostKind { None, Empty, Domain, Ipv4, Ipv6, Opaque };

using Ipv6Address = std::array<std::uint16_t, 8>;

struct Host {
  HostKind kind = HostKind::None;
  // The serialised host: a lower-case domain, dotted-decimal IPv4, "[...]" in canonical
  // compressed IPv6 form, or the percent-encoded opaque host.
  std::string text;
  std::uint32_t ipv4 = 0; // when kind == Ipv4
  Ipv6Address ipv6{};     // when kind == Ipv6

  friend bool operator==(const Host&, const Host&) = default;
};

inline constexpr std::string_view kEmptyHost = "empty host";
inline constexpr std::string_view kInvalidIpv4Address = "invalid IPv4 address";
inline constexpr std::string_view kInvalidIpv6Address = "invalid IPv6 address";
inline constexpr std::string_view kInvalidDomainCharacter = "invalid domain character";
// Names outside ASCII would need IDNA mapping, which this parser does not do; refusing them
// keeps a host from ever meaning two different machines. An ASCII label beginning with "xn--"
// is such a name already encoded: a browser decodes and checks it, which needs IDNA too.
inline constexpr std::string_view kInternationalDomainUnsupported =
    "international domain names are not supported";

// Parses the host part of a URL. A special scheme's host is percent-decoded, lower-cased and
// read as IPv4 when its last label is numeric (decimal, octal "0..", hexadecimal "0x..", and
// the shortened forms, all written back as dotted decimal); a non-special one is opaque.
Result<Host> parse_host(std::string_view input, bool special);

// IPv4 in every numeric form the URL rules accept ("127.1", "0x7f.0.0.1", "2130706433").
Result<std::uint32_t> parse_ipv4(std::string_view input);
// IPv6 text without brackets, compressed and with an embedded IPv4 tail allowed.
Result<Ipv6Address> parse_ipv6(std::string_view input);

std::string serialize_ipv4(std::uint32_t address);
// Lower-case groups without leading zeros, the first longest run of two or more zero groups
// written "::"; no brackets.
std::string serialize_ipv6(const Ipv6Address& address);

} // namespace kavro::url

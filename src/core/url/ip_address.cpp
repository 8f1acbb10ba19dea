#include "core/url/ip_address.hpp"

#include <algorithm>
#include <charconv>

namespace kavro::url {
namespace {

std::optional<std::uint32_t> parse_dotted_decimal(std::string_view text) {
  std::uint32_t address = 0;
  for (int part_index = 0; part_index < 4; ++part_index) {
    const std::size_t dot = text.find('.');
    const bool last = part_index == 3;
    // The first three parts need a dot after them and the fourth must have none: "1.2.3" fails at
    // index 2 and "1.2.3.4.5" at index 3.
    if (last != (dot == std::string_view::npos))
      return std::nullopt;
    const std::string_view part = last ? text : text.substr(0, dot);
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0'))
      return std::nullopt;
    unsigned value = 0;
    const auto [stop, error] = std::from_chars(part.data(), part.data() + part.size(), value);
    // from_chars stops quietly at the first non-digit, so the end pointer has to be compared too,
    // or "1a" would pass as 1.
    if (error != std::errc() || stop != part.data() + part.size() || value > 255)
      return std::nullopt;
    address = (address << 8) | value;
    if (!last)
      text.remove_prefix(dot + 1);
  }
  return address;
}

bool in_block(std::uint32_t address, std::uint32_t block, unsigned prefix) {
  // Shifting a 32-bit value by 32 is undefined, hence the separate case for prefix 0.
  const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  return (address & mask) == block;
}

constexpr std::uint32_t v4(unsigned a, unsigned b, unsigned c, unsigned d) {
  return (a << 24) | (b << 16) | (c << 8) | d;
}

bool is_global_ipv4(std::uint32_t address) {
  const unsigned first = address >> 24;
  if (first == 0 || first == 10 || first == 127 || first >= 224)
    return false;
  struct Block {
    std::uint32_t base;
    unsigned prefix;
  };
  static constexpr Block kNotGlobal[] = {
      {v4(169, 254, 0, 0), 16}, {v4(172, 16, 0, 0), 12},   {v4(192, 168, 0, 0), 16},
      {v4(100, 64, 0, 0), 10},  {v4(192, 0, 0, 0), 24},    {v4(192, 0, 2, 0), 24},
      {v4(198, 18, 0, 0), 15},  {v4(198, 51, 100, 0), 24}, {v4(203, 0, 113, 0), 24},
  };
  for (const Block& block : kNotGlobal) {
    if (in_block(address, block.base, block.prefix))
      return false;
  }
  return true;
}

bool is_global_ipv6(const Ipv6Address& address) {
  // This has to come first: a mapped address starts with a zero group, so the range test below
  // would refuse even ::ffff:8.8.8.8.
  if (const auto inner = mapped_ipv4(address))
    return is_global_ipv4(*inner);
  const std::uint16_t first = address[0];
  const std::uint16_t second = address[1];
  // Keeps 2000::/3, first groups 0x2000 to 0x3fff, which already drops ::1, fc00::/7 and
  // fe80::/10; the tests after it cut special blocks out of that range.
  if ((first & 0xe000) != 0x2000)
    return false;
  if (first == 0x2002 || first == 0x3ffe)
    return false;
  if (first == 0x2001 && (second < 0x0200 || second == 0x0db8))
    return false;
  if (first == 0x3fff && second < 0x1000)
    return false;
  return true;
}

} // namespace

std::optional<IpAddress> parse_ip_literal(std::string_view text) {
  if (const auto ipv4 = parse_dotted_decimal(text))
    return IpAddress(*ipv4);
  if (text.find(':') == std::string_view::npos)
    return std::nullopt;
  if (auto ipv6 = parse_ipv6(text))
    return IpAddress(*ipv6);
  return std::nullopt;
}

std::string ip_address_text(const IpAddress& address) {
  if (const auto* ipv4 = std::get_if<std::uint32_t>(&address))
    return serialize_ipv4(*ipv4);
  return serialize_ipv6(std::get<Ipv6Address>(address));
}

std::optional<std::uint32_t> mapped_ipv4(const Ipv6Address& address) {
  for (std::size_t i = 0; i < 5; ++i) {
    if (address[i] != 0)
      return std::nullopt;
  }
  if (address[5] != 0xffff)
    return std::nullopt;
  // Groups 0xC0A8 and 0x0101 give 0xC0A80101, which is 192.168.1.1. The high group is widened
  // before the shift because it would otherwise be shifted as a signed int.
  return (std::uint32_t{address[6]} << 16) | address[7];
}

bool is_global_ip_address(const IpAddress& address) {
  if (const auto* ipv4 = std::get_if<std::uint32_t>(&address))
    return is_global_ipv4(*ipv4);
  return is_global_ipv6(std::get<Ipv6Address>(address));
}

namespace {

bool is_local_ipv4(std::uint32_t address) {
  return in_block(address, v4(10, 0, 0, 0), 8) || in_block(address, v4(127, 0, 0, 0), 8) ||
         in_block(address, v4(172, 16, 0, 0), 12) || in_block(address, v4(192, 168, 0, 0), 16);
}

bool is_local_ipv6(const Ipv6Address& address) {
  constexpr Ipv6Address loopback{0, 0, 0, 0, 0, 0, 0, 1};
  return address == loopback || (address[0] & 0xfe00) == 0xfc00;
}

bool is_localhost_name(std::string_view host) {
  constexpr std::string_view kLocalhost = "localhost";
  // The sizes are compared first because std::equal reads as many characters from the second range
  // as the first one has.
  return host.size() == kLocalhost.size() &&
         std::equal(host.begin(), host.end(), kLocalhost.begin(), [](char given, char wanted) {
           return (given >= 'A' && given <= 'Z' ? static_cast<char>(given - 'A' + 'a') : given) ==
                  wanted;
         });
}

} // namespace

bool is_local_network_host(std::string_view host) {
  if (is_localhost_name(host))
    return true;
  // The size test keeps front() and back() off an empty view. "[]" becomes empty text, which
  // parses as no address and so is not local.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  const auto address = parse_ip_literal(host);
  if (!address)
    return false;
  if (const auto* ipv4 = std::get_if<std::uint32_t>(&*address))
    return is_local_ipv4(*ipv4);
  return is_local_ipv6(std::get<Ipv6Address>(*address));
}

} // namespace kavro::url

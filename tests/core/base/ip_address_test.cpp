/*
 * Checks the strict reading of IP address literals, their canonical text, and the decision whether
 * an address is global. The global cases sit mostly at the edges of the reserved blocks.
 */
#include "core/url/ip_address.hpp"

#include <gtest/gtest.h>

namespace kavro::url {
namespace {

TEST(IpAddress, strict_literals_only) {
  // The IPv4 value holds its first part in the highest byte: 0x7f is 127.
  EXPECT_EQ(parse_ip_literal("127.0.0.1"), IpAddress(std::uint32_t{0x7f000001}));
  EXPECT_TRUE(parse_ip_literal("::ffff:127.0.0.1"));
  EXPECT_TRUE(parse_ip_literal("2a00:1::1"));
  // Short, hexadecimal and single-number forms are refused here although the URL parser reads them
  // as IPv4 hosts. Brackets and zone names are refused too.
  for (const char* text : {"0x7f.1", "2130706433", "127.1", "127.0.0.01", "1.2.3.4.", "1.2.3",
                           "256.1.1.1", "[::1]", "::1%lo", "example.com", "", "1.2.3.4 "}) {
    EXPECT_FALSE(parse_ip_literal(text)) << text;
  }
  EXPECT_EQ(ip_address_text(*parse_ip_literal("2a00:1:0:0::1")), "2a00:1::1");
}

TEST(IpAddress, global_addresses_exclude_every_special_block) {
  struct Case {
    const char* address;
    bool global;
  };
  const Case cases[] = {
      {"0.1.2.3", false},       {"10.0.0.1", false},        {"127.0.0.1", false},
      {"224.0.0.1", false},     {"255.255.255.255", false}, {"169.254.1.1", false},
      {"172.16.0.1", false},    {"172.31.255.255", false},  {"172.32.0.1", true},
      {"192.168.0.1", false},   {"100.64.0.1", false},      {"100.128.0.1", true},
      {"192.0.0.1", false},     {"192.0.2.1", false},       {"198.18.0.1", false},
      {"198.19.255.1", false},  {"198.20.0.1", true},       {"198.51.100.1", false},
      {"203.0.113.1", false},   {"5.6.7.8", true},          {"8.8.8.8", true},
      {"::ffff:8.8.8.8", true}, {"::ffff:10.0.0.1", false}, {"::", false},
      {"::1", false},           {"fc00::1", false},         {"fe80::1", false},
      {"ff02::1", false},       {"2002::1", false},         {"3ffe::1", false},
      {"2001:1ff::1", false},   {"2001:200::1", true},      {"2001:db8::1", false},
      {"3fff:fff::1", false},   {"3fff:1000::1", true},     {"2a00:1::1", true},
      {"4000::1", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(is_global_ip_address(*parse_ip_literal(c.address)), c.global) << c.address;
}

} // namespace
} // namespace kavro::url

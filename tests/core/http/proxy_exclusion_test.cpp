/*
 * Runs a table of hosts and exclusion lists through proxy_excluded and compares each answer with
 * the expected one. A row needs no state from another, so a new case can go anywhere in the table.
 */
#include "core/http/pinning.hpp"

#include <gtest/gtest.h>

namespace kavro::http {
namespace {

TEST(ProxyExclusion, names_subdomains_addresses_and_blocks_pass_the_proxy_as_curl_reads_them) {
  struct Case {
    std::string_view host;
    std::string_view exclusions;
    bool excluded;
  };
  const Case cases[] = {
      {"cloud.example.com", "*", true},
      {"cloud.example.com", "", false},
      {"cloud.example.com", "example.com", true},
      {"cloud.example.com", ".example.com", true},
      {"example.com", ".example.com", true},
      {"badexample.com", "example.com", false},
      {"CLOUD.Example.com", "example.COM", true},
      {"cloud.example.com.", "example.com", true},
      {"cloud.example.com", "other.test,  example.com", true},
      {"cloud.example.com", "other.test example.com", true},
      {"cloud.example.com", "*.example.com", false},
      {"cloud.example.com", "cloud.example.com.", true},
      {"10.1.2.3", "10.1.2.3", true},
      {"10.1.2.3", "10.0.0.0/8", true},
      {"11.1.2.3", "10.0.0.0/8", false},
      {"10.1.2.3", "10.1.2", false},
      {"10.1.2.3", "10.1.2.3/33", false},
      {"10.1.2.3", "::/0", false},
      {"[fd00::5]", "fd00::/8", true},
      {"[fd00::5]", "[fd00::5]", true},
      {"[fe80::1]", "fd00::/8", false},
      {"127.0.0.1", "localhost", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(proxy_excluded(c.host, c.exclusions), c.excluded) << c.host << " / " << c.exclusions;
}

} // namespace
} // namespace kavro::http

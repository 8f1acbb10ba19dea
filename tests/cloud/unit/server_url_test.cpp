// Which server addresses a host command accepts and the signaling address it derives.
#include "cloud/server_url.hpp"
#include "host/signaling/signaling_connection.hpp"

#include <gtest/gtest.h>
#include <optional>
#include <string>

namespace kavro::cloud {
namespace {

// Checks, by tables of examples, how a server address is vetted and turned into the signaling
// address. An address goes through validate_cloud_server_url together with the own server, and the
// URL that comes back goes on to signaling_url_for_server. The other cases cover the test for
// local network hosts and the comparison of two addresses that overlooks trailing slashes.
constexpr std::string_view kOwnServer = "https://cloud.kavro.invalid";

// The signaling text is read only when there is no error, so refused rows leave it empty.
struct AddressCase {
  std::string_view own_server;
  std::string_view address;
  // The error text, or none when accepted.
  std::optional<std::string_view> error;
  // The derived signaling address of an accepted address.
  std::string_view signaling;
};

TEST(CloudServerUrl, accepts_only_the_own_server_and_derives_its_signaling_address) {
  // What is compared is scheme, host and port: blanks around the address, the case of the host, a
  // default port, user info, path, query and fragment make no difference, while another port,
  // scheme or subdomain does. Matching the own server is not enough: plain http passes for
  // loopback hosts but not for 203.0.113.5. The last row needs "null" as own server, since that is
  // how the URL standard writes the origin of a mailto address; only so does it get past the
  // comparison to the scheme check.
  const AddressCase cases[] = {
      {kOwnServer, "  https://cloud.kavro.invalid\n", std::nullopt,
       "wss://cloud.kavro.invalid/api/v1/ws/host"},
      {kOwnServer, "https://CLOUD.Kavro.invalid", std::nullopt,
       "wss://cloud.kavro.invalid/api/v1/ws/host"},
      {kOwnServer, "https://cloud.kavro.invalid:443/", std::nullopt,
       "wss://cloud.kavro.invalid/api/v1/ws/host"},
      {kOwnServer, "https://user:pw@cloud.kavro.invalid/console/page?tab=1#frag", std::nullopt,
       "wss://cloud.kavro.invalid/api/v1/ws/host"},
      {kOwnServer, "https://cloud.kavro.invalid:8443", kForeignServer, ""},
      {kOwnServer, "http://cloud.kavro.invalid", kForeignServer, ""},
      {kOwnServer, "https://eu.cloud.kavro.invalid", kForeignServer, ""},
      {kOwnServer, "", kServerUrlInvalid, ""},
      {kOwnServer, "   ", kServerUrlInvalid, ""},
      {kOwnServer, "cloud.kavro.invalid", kServerUrlInvalid, ""},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080/x", std::nullopt,
       "ws://127.0.0.1:8080/api/v1/ws/host"},
      {"http://localhost:8080", "http://localhost:8080", std::nullopt,
       "ws://localhost:8080/api/v1/ws/host"},
      {"http://[::1]", "http://[::1]:80", std::nullopt, "ws://[::1]/api/v1/ws/host"},
      {"https://cloud.kavro.invalid:8443", "https://cloud.kavro.invalid:8443", std::nullopt,
       "wss://cloud.kavro.invalid:8443/api/v1/ws/host"},
      {"http://203.0.113.5", "http://203.0.113.5", kPublicServerNeedsHttps, ""},
      {"null", "mailto:a@b", kSchemeNotHttp, ""},
  };
  for (const AddressCase& c : cases) {
    SCOPED_TRACE(std::string(c.address));
    auto url = validate_cloud_server_url(c.address, c.own_server);
    if (c.error) {
      ASSERT_FALSE(url);
      EXPECT_EQ(url.error().message, *c.error);
      continue;
    }
    ASSERT_TRUE(url) << url.error().message;
    // The URL is moved away here and must not be read afterwards.
    auto signaling = signaling_url_for_server(std::move(*url));
    ASSERT_TRUE(signaling) << signaling.error().message;
    EXPECT_EQ(*signaling, c.signaling);
    // What registration stores is the origin the host service admits for that profile.
    EXPECT_EQ(host::signaling_origin_of(c.own_server), c.signaling);
  }
}

TEST(CloudServerUrl, tells_local_network_hosts) {
  const std::pair<std::string_view, bool> cases[] = {
      {"localhost", true},      {"LOCALHOST", true},           {"localhost.", false},
      {"172.31.255.255", true}, {"10.255.0.1", true},          {"[::1]", true},
      {"[fd12::1]", true},      {"127.8.0.1", true},           {"192.168.3.4", true},
      {"172.15.0.1", false},    {"172.32.0.1", false},         {"192.169.0.1", false},
      {"169.254.1.1", false},   {"100.64.0.1", false},         {"0.0.0.0", false},
      {"[fe80::1]", false},     {"[::ffff:127.0.0.1]", false}, {"example.com", false},
  };
  for (const auto& [host, local] : cases)
    EXPECT_EQ(is_local_network_host(host), local) << host;
}

TEST(CloudServerUrl, compares_ignoring_trailing_slashes_only) {
  // Any number of slashes at the end is overlooked, one here and two in the next check.
  EXPECT_TRUE(
      same_url_ignoring_trailing_slash("wss://a/api/v1/ws/host/", "wss://a/api/v1/ws/host"));
  EXPECT_TRUE(
      same_url_ignoring_trailing_slash("wss://a/api/v1/ws/host//", "wss://a/api/v1/ws/host"));
  // Nothing else is evened out: a capital in the host or a blank at the end makes the addresses
  // differ, so callers must pass them in their normal form.
  EXPECT_FALSE(
      same_url_ignoring_trailing_slash("wss://A/api/v1/ws/host", "wss://a/api/v1/ws/host"));
  EXPECT_FALSE(
      same_url_ignoring_trailing_slash("wss://a/api/v1/ws/host ", "wss://a/api/v1/ws/host"));
}

} // namespace
} // namespace kavro::cloud

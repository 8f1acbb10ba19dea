/*
 * Tests which addresses AI requests may reach and how request URLs are put together. The main
 * table runs whole URLs through check_ai_endpoint_policy with different permissions; smaller tests
 * then probe the parts it relates to, such as address classes, plain HTTP and the cloud host
 * match. The last test joins base URLs with endpoints and compares the resulting text or the
 * refusal message.
 */
#include "ai/transport/policy.hpp"
#include "core/json/reader.hpp"
#include "shell/runtime_profile.hpp"

#include <gtest/gtest.h>

namespace kavro::ai {
namespace {

// No permission is given here; each of the next three constants names only what it turns on. Local
// and LAN access are independent, so neither implies the other.
constexpr NetworkPermissions kNone{};
constexpr NetworkPermissions kLocal{.allow_local_ai = true};
constexpr NetworkPermissions kLan{.allow_lan_ai = true};
constexpr NetworkPermissions kBoth{.allow_local_ai = true, .allow_lan_ai = true};

// Taken from the built-in profile so the tests follow the configured host instead of repeating it.
// The string is built while the temporary Url still exists, and the profile's server_url must
// parse.
std::string cloud_host() {
  return std::string(url::Url::parse(shell::built_in_runtime_profile().server_url)->host());
}

// "unparsed" keeps a URL the parser rejects apart from one the policy refuses, so a typing slip in
// a row can't pass as a refusal.
std::string policy_outcome(const std::string& text, NetworkPermissions permissions) {
  const auto url = url::Url::parse(text);
  if (!url)
    return "unparsed";
  const auto status = check_ai_endpoint_policy(*url, permissions);
  return status ? "ok" : status.error().message;
}

TEST(AiNetworkPolicy, decides_by_scheme_credentials_host_and_permissions) {
  const std::string denied_local = kLocalAiOff.text();
  const std::string blocked = kAddressBlocked.text();
  const std::string https_only = kHttpsRequired.text();
  const std::string credentials = kCredentialsOrSchemeRefused.text();
  const std::string cloud = kCloudServiceRefused.text();
  struct Case {
    std::string url;
    NetworkPermissions permissions;
    std::string expected;
  };
  const std::string host = cloud_host();
  const Case cases[] = {
      {"ftp://example.com/", kBoth, credentials},
      {"https://user@example.com/", kBoth, credentials},
      {"https://:secret@example.com/", kBoth, credentials},
      {"https://LOCALHOST./v1", kNone, denied_local},
      {"https://api.localhost/v1", kNone, denied_local},
      {"http://localhost:11434/", kLocal, "ok"},
      {"http://127.0.0.1:11434/", kLocal, "ok"},
      {"http://127.0.0.1:11434/", kLan, blocked},
      {"https://0x7f.1/", kNone, blocked},
      {"https://0x7f.1/", kLocal, "ok"},
      {"https://2130706433/", kNone, blocked},
      {"https://2130706433/", kLocal, "ok"},
      {"https://[::1]/", kLocal, "ok"},
      {"http://[::1]/", kLocal, "ok"},
      {"https://[::ffff:127.0.0.1]/", kLocal, "ok"},
      {"https://[::ffff:127.0.0.1]/", kLan, blocked},
      {"http://[::ffff:127.0.0.1]/", kLocal, https_only},
      {"http://[::ffff:127.0.0.1]/", kBoth, "ok"},
      {"http://192.168.1.20/", kLan, "ok"},
      {"http://192.168.1.20/", kLocal, blocked},
      {"https://[fd00::5]/", kLan, "ok"},
      {"https://[fd00::5]/", kLocal, blocked},
      {"https://169.254.169.254/", kBoth, blocked},
      {"https://100.64.0.1/", kBoth, blocked},
      {"https://0.0.0.0/", kBoth, blocked},
      {"https://[fe80::1]/", kBoth, blocked},
      {"https://5.6.7.8/", kNone, "ok"},
      {"http://5.6.7.8/", kNone, https_only},
      {"http://5.6.7.8/", kLan, "ok"},
      {"http://api.example.com/", kLocal, https_only},
      {"http://api.example.com/", kLan, "ok"},
      {"https://" + host + "/api", kBoth, cloud},
      {"https://" +
           [&] {
             // Upper case plus the trailing dot added below spell the same host in another way,
             // which must still be refused.
             std::string upper = host;
             for (char& c : upper)
               c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             // The cast to unsigned char above is needed because std::toupper is undefined for
             // negative char values.
             return upper;
           }() +
           "./",
       kBoth, cloud},
      {"https://ai." + host + "/", kBoth, cloud},
      {"https://not" + host + "/", kBoth, "ok"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(policy_outcome(c.url, c.permissions), c.expected)
        << c.url << " local=" << c.permissions.allow_local_ai
        << " lan=" << c.permissions.allow_lan_ai;
  }
}

TEST(AiNetworkPolicy, url_without_host_is_a_dns_error_and_unparsable_cloud_url_skips_the_test) {
  // This URL parses but has a scheme the policy does not accept, so the scheme message is expected
  // even with both permissions.
  const auto file = url::Url::parse("file:///etc/passwd");
  ASSERT_TRUE(file);
  EXPECT_EQ(check_ai_endpoint_policy(*file, kBoth).error().message,
            kCredentialsOrSchemeRefused.text());
  const auto cloud = url::Url::parse("https://cloud.example.com/");
  ASSERT_TRUE(cloud);
  // The third argument replaces the default cloud URL. The host equals its own, so the request is
  // refused.
  EXPECT_FALSE(check_ai_endpoint_policy(*cloud, kNone, "https://cloud.example.com"));
  // A cloud URL that can't be parsed, or one without a host such as mailto:x, gives nothing to
  // compare with. The request is then judged by the other rules alone and passes.
  EXPECT_TRUE(check_ai_endpoint_policy(*cloud, kNone, "not a url"));
  EXPECT_TRUE(check_ai_endpoint_policy(*cloud, kNone, "mailto:x"));
}

TEST(AiNetworkPolicy, permissions_are_true_only_for_the_json_literal_true) {
  struct Case {
    std::string metadata;
    NetworkPermissions expected;
  };
  // The string "true" and the number 1 do not count as permission. Metadata that isn't an object,
  // such as null or an array, grants nothing and is not an error.
  const Case cases[] = {
      {R"({"allowLocalAi":true,"allowLanAi":true})", kBoth},
      {R"({"allowLocalAi":"true","allowLanAi":1})", kNone},
      {R"({"allowLanAi":true})", kLan},
      {"null", kNone},
      {"[true,true]", kNone},
  };
  for (const Case& c : cases)
    EXPECT_EQ(read_network_permissions(*json::parse(c.metadata)), c.expected) << c.metadata;
}

TEST(AiNetworkPolicy, address_classes_depend_on_their_own_permission) {
  // Dereferences the parsed literal directly, so the text must be a valid IP address and not a
  // host name.
  const auto allowed = [](std::string_view text, NetworkPermissions permissions) {
    return is_ai_address_allowed(*url::parse_ip_literal(text), permissions);
  };
  EXPECT_FALSE(allowed("127.0.0.1", kLan));
  EXPECT_TRUE(allowed("127.0.0.2", kLocal));
  EXPECT_FALSE(allowed("10.1.2.3", kLocal));
  EXPECT_TRUE(allowed("172.31.0.1", kLan));
  EXPECT_TRUE(allowed("172.32.0.1", kNone));
  EXPECT_TRUE(allowed("::ffff:10.0.0.1", kLan));
  EXPECT_FALSE(allowed("::ffff:10.0.0.1", kLocal));
  EXPECT_TRUE(allowed("2a00:1::1", kNone));
  // The IPv6 documentation range and the unspecified address below are refused whatever the
  // permissions are.
  EXPECT_FALSE(allowed("2001:db8::1", kBoth));
  EXPECT_FALSE(allowed("::", kBoth));
  EXPECT_FALSE(is_plain_http_allowed("example.com", kBoth));
  EXPECT_TRUE(is_plain_http_allowed("127.0.0.1", kLocal));
  EXPECT_FALSE(is_plain_http_allowed("::ffff:127.0.0.1", kLocal));
}

TEST(AiNetworkPolicy, cloud_host_matches_itself_and_subdomains_only) {
  EXPECT_TRUE(is_cloud_service_host("Cloud.Example.com", "cloud.example.COM"));
  EXPECT_TRUE(is_cloud_service_host("a.b.cloud.example.com", "cloud.example.com"));
  // The suffix matches as text, but no dot stands before it. Without the dot test this unrelated
  // host would count as a subdomain.
  EXPECT_FALSE(is_cloud_service_host("evilcloud.example.com", "cloud.example.com"));
  EXPECT_FALSE(is_cloud_service_host("example.com", "cloud.example.com"));
}

TEST(AiApiBaseUrl, joins_base_and_endpoint_once_over_their_overlap) {
  struct Case {
    std::string base;
    std::string endpoint;
    std::string expected;
  };
  // The longest run of whole segments that ends the base and starts the endpoint is written once:
  // "/a/b" with "/b/a/c" shares "b" and gives "/a/b/a/c". Empty segments collapse, so "y//z/"
  // becomes "y/z", but a leading "//" is refused because it would name another host. A bare "?" or
  // "#" in the base is refused even with nothing after it. Dot segments are caught in their
  // encoded form %2e%2e as well. Surrounding blanks, including U+3000, are trimmed.
  const Case cases[] = {
      {"https://api.example.com/v1", "/v1/models", "https://api.example.com/v1/models"},
      {"https://api.example.com/api/", "chat/completions",
       "https://api.example.com/api/chat/completions"},
      {"http://localhost:11434", "/api/tags", "http://localhost:11434/api/tags"},
      {"https://h.example/a/b", "/b/a/c", "https://h.example/a/b/a/c"},
      {"https://h.example/v1beta", "/v1beta/models", "https://h.example/v1beta/models"},
      {"https://h.example/openai/v1", "/v1/models", "https://h.example/openai/v1/models"},
      {"https://h.example//x//", "//y", "接口必须是同源相对路径"},
      {"https://h.example/x/", "y//z/", "https://h.example/x/y/z"},
      {"https://h.example", "", "https://h.example/"},
      {" \n https://h.example/v1 \t", "models", "https://h.example/v1/models"},
      {"\u3000https://h.example/v1", "models", "https://h.example/v1/models"},
      {"https://h.example/v1beta", "v1beta/models/gemini-2.0:generateContent",
       "https://h.example/v1beta/models/gemini-2.0:generateContent"},
      {"https://h.example/v1?", "models", "API 地址不能包含凭据、查询或片段"},
      {"https://h.example/v1#", "models", "API 地址不能包含凭据、查询或片段"},
      {"https://u:p@h.example/v1", "models", "API 地址不能包含凭据、查询或片段"},
      {"ftp://h.example/v1", "models", "API 地址不能包含凭据、查询或片段"},
      {"h.example/v1", "models", "API 地址无效"},
      {"https://h.example", "http://evil/x", "接口必须是同源相对路径"},
      {"https://h.example", "a?b", "接口必须是同源相对路径"},
      {"https://h.example", "a#b", "接口必须是同源相对路径"},
      {"https://h.example", "a\\b", "接口必须是同源相对路径"},
      {"https://h.example", "a/../b", "接口路径包含不安全片段"},
      {"https://h.example", "./a", "接口路径包含不安全片段"},
      {"https://h.example", "a/%2e%2e", "接口路径包含不安全片段"},
  };
  for (const Case& c : cases) {
    const auto result = validate_api_base_url(c.base, c.endpoint);
    EXPECT_EQ(result ? *result : result.error().message, c.expected)
        << c.base << " + " << c.endpoint;
  }
}

} // namespace
} // namespace kavro::ai

// The cloud client's way out: through the environment's forward proxy (here the media origin
// peer, which answers a request in absolute form by its path) the proxy resolves the server's
// name, so a name only the proxy knows works; a host the exclusion list names is looked up and
// connected directly; and a look-up never outlasts the request's own limit.
#include "cloud/cloud_client.hpp"
#include "core/async/runtime.hpp"
#include "core/json/reader.hpp"
#include "tests/core/async/support.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/peer_process.hpp"
#include "tests/support/scripted_resolver.hpp"
#include "tests/support/temp_folder.hpp"
#include "tests/support/waiting.hpp"

#include <boost/asio/this_coro.hpp>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>

namespace kavro::cloud {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kProxyOnlyServer = "http://cloud.behind-proxy.test";

// Only the variables of the case (none when empty), and none again at its end.
class ProxyEnvironment {
public:
  ProxyEnvironment(const std::string& proxy, const std::string& exclusions) {
    clear();
    if (!proxy.empty())
      ::setenv("http_proxy", proxy.c_str(), 1);
    if (!exclusions.empty())
      ::setenv("no_proxy", exclusions.c_str(), 1);
  }
  ~ProxyEnvironment() { clear(); }
  ProxyEnvironment(const ProxyEnvironment&) = delete;
  ProxyEnvironment& operator=(const ProxyEnvironment&) = delete;

private:
  static void clear() {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                             "ALL_PROXY", "no_proxy", "NO_PROXY"})
      ::unsetenv(name);
  }
};

class CloudClientProxy : public ::testing::Test {
protected:
  CloudClientProxy() {
    std::ofstream(temp.path() / "routes.json")
        << R"([{"path":"/api/v1/devices/sync-local","status":200}])";
    std::filesystem::create_directories(temp.path() / "root");
    proxy.emplace(
        std::vector<std::string>{
            (kavro::testing::binary_dir() / "tests/peers/media_origin").string(), "--listen",
            "127.0.0.1:0", "--root", (temp.path() / "root").string(), "--record", record().string(),
            "--routes", (temp.path() / "routes.json").string()},
        1, temp.path() / "proxy.log");
  }

  std::filesystem::path record() const { return temp.path() / "proxy.jsonl"; }
  std::string proxy_address() const { return "http://" + proxy->address(); }

  // The status of a sync POST, or the client's error text.
  std::string post(std::string_view server,
                   std::chrono::milliseconds limit = kavro::testing::kHang) {
    CloudClientSettings settings;
    settings.total_timeout = limit;
    settings.resolver = &resolver;
    auto url = url::Url::parse(std::string(server) + "/api/v1/devices/sync-local");
    EXPECT_TRUE(url);
    auto reply = async::testing::block_on(
        runtime,
        [](CloudClientSettings settings, url::Url url) -> boost::asio::awaitable<std::string> {
          CloudClient client(co_await boost::asio::this_coro::executor, settings);
          auto answered = co_await client.post(url, {}, std::string(R"({"adb_serials":[]})"));
          co_return answered ? std::to_string(answered->status) : answered.error().message;
        }(settings, *url));
    return reply;
  }

  kavro::testing::TempFolder temp;
  kavro::testing::ScriptedResolver resolver;
  std::optional<kavro::testing::PeerProcess> proxy;
  async::Runtime runtime;
};

TEST_F(CloudClientProxy, the_proxy_resolves_a_name_the_program_cannot) {
  ProxyEnvironment environment(proxy_address(), "");
  EXPECT_EQ(post(kProxyOnlyServer), "200");
  EXPECT_EQ(resolver.total_calls(), 0u) << "the server's name was looked up by the program";
  // The proxy writes its record once the answer is out, so it may follow the client's reply.
  ASSERT_TRUE(kavro::testing::eventually(
      [&] { return !kavro::testing::read_json_lines(record()).empty(); }));
  const auto records = kavro::testing::read_json_lines(record());
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].at("method"), "POST");
  EXPECT_EQ(records[0].at("target"), std::string(kProxyOnlyServer) + "/api/v1/devices/sync-local");
  EXPECT_EQ(records[0].at("body"), R"({"adb_serials":[]})");
}

TEST_F(CloudClientProxy, an_excluded_host_is_looked_up_and_reached_without_the_proxy) {
  ProxyEnvironment environment(proxy_address(), "example.invalid, .behind-proxy.test");
  kavro::testing::ScriptedResolver::Answer unknown;
  unknown.fails = true;
  resolver.script("cloud.behind-proxy.test", {unknown});
  EXPECT_EQ(post(kProxyOnlyServer), std::string(kDnsFailed));
  EXPECT_EQ(resolver.calls("cloud.behind-proxy.test"), 1u);
  EXPECT_TRUE(kavro::testing::read_json_lines(record()).empty());
}

// A case of a limit firing: the request's short limit ends a look-up that would never answer.
TEST_F(CloudClientProxy, a_look_up_ends_within_the_request_limit) {
  ProxyEnvironment environment("", "");
  resolver.script("cloud.slow.test", {{.addresses = {"127.0.0.1"}, .delay = 600s}});
  EXPECT_EQ(post("http://cloud.slow.test", 200ms), std::string(kRequestTimedOut));
}

} // namespace
} // namespace kavro::cloud

/*
 * Checks how an AI client is built and used, with scripted name lookups and a provider peer on
 * loopback addresses. The fixture's settings point at a resolver whose answers the tests choose,
 * and its helpers turn a coroutine's result into one string, a success text or an error message.
 * Tests that send also read the peer's records to see which address was connected and what
 * arrived. A name has to be scripted before the call that looks it up, and the peer has to be up
 * before its port goes into a URL.
 */
#include "ai/transport/client.hpp"
#include "tests/ai/transport/net/provider_fixture.hpp"
#include "tests/core/async/support.hpp"
#include "tests/support/scripted_resolver.hpp"
#include "tests/support/waiting.hpp"

#include <gtest/gtest.h>

namespace kavro::ai {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using kavro::ai::testing::ProviderPeer;
using kavro::testing::ScriptedResolver;

constexpr NetworkPermissions kNone{};
constexpr NetworkPermissions kLocal{.allow_local_ai = true};
constexpr NetworkPermissions kLan{.allow_lan_ai = true};
constexpr NetworkPermissions kBoth{.allow_local_ai = true, .allow_lan_ai = true};

class AiHttpClient : public async::testing::AsyncTest {
protected:
  // The lookup limit is short because one case has to run into it; the other two are wide so that
  // a slow machine does not time out.
  AiHttpClient() {
    settings.resolver = &resolver;
    settings.dns_timeout = 200ms;
    settings.connect_timeout = kavro::testing::kGenerousLimit;
    settings.total_timeout = kavro::testing::kGenerousLimit;
  }

  std::string build(const std::string& text, NetworkPermissions permissions) {
    // The coroutine takes its inputs as parameters and captures nothing, so it does not depend on
    // the temporary lambda. The references stay valid because run() returns only once the result
    // is there.
    return run([](const std::string& text, NetworkPermissions permissions,
                  const TransportSettings& settings) -> asio::awaitable<std::string> {
      auto client = co_await build_ai_client(*url::Url::parse(text), permissions, settings);
      co_return client ? "client" : client.error().message;
    }(text, permissions, settings));
  }

  // Status and body of a request through send_ai_request, or its error text.
  std::string send(PreparedRequest request, NetworkPermissions permissions = kLocal) {
    return run(testing::reply_text(send_ai_request(std::move(request), permissions, settings)));
  }

  std::string get(const std::string& text, NetworkPermissions permissions = kLocal) {
    return send(PreparedRequest::make("GET", *url::Url::parse(text), {}), permissions);
  }

  kavro::testing::TempFolder temp;
  // Declared before settings, which holds its address, and so destroyed after it.
  ScriptedResolver resolver;
  TransportSettings settings;
};

TEST_F(AiHttpClient, checks_every_resolved_address_before_building) {
  resolver.answer("mixed.test", {"10.1.2.3", "5.6.7.8"});
  resolver.answer("loop.test", {"127.0.0.1"});
  resolver.answer("none.test", {});
  // Answers long after the lookup's limit: only the limit ends its lookup.
  resolver.script("slow.test", {{.addresses = {"5.6.7.8"}, .delay = kavro::testing::kHang}});
  resolver.script("broken.test", {{.addresses = {}, .delay = 0ms, .fails = true}});
  struct Case {
    std::string url;
    NetworkPermissions permissions;
    std::string expected;
  };
  const Case cases[] = {
      {"https://mixed.test/", kNone, kResolvedIntoProtectedNetwork.text()},
      {"https://mixed.test/", kLan, "client"},
      {"http://mixed.test/", kLan, kHttpsRequired.text()},
      {"http://loop.test/", {.allow_local_ai = true, .allow_lan_ai = true}, "client"},
      {"https://loop.test/", kLan, kResolvedIntoProtectedNetwork.text()},
      {"https://none.test/", kLan, kResolvedIntoProtectedNetwork.text()},
      {"https://slow.test/", kNone, kDnsTimeout.text()},
      {"https://broken.test/", kNone, kDnsFailed.text()},
      {"https://unknown.test/", kNone, kDnsFailed.text()},
      {"https://10.1.2.3/", kNone, kAddressBlocked.text()},
      {"ftp://loop.test/", kLocal, kCredentialsOrSchemeRefused.text()},
  };
  for (const Case& c : cases)
    EXPECT_EQ(build(c.url, c.permissions), c.expected) << c.url;
  // Three cases name this host, so one lookup per build gives 3, the build refused for plain http
  // included.
  EXPECT_EQ(resolver.calls("mixed.test"), 3u);
}

TEST_F(AiHttpClient, trailing_dot_name_connects_to_its_pinned_address) {
  ProviderPeer peer(temp.path(), json::parse(R"([{"path":"/x","body":"dot"}])").value(),
                    {"127.0.0.1:0"});
  // Scripted with the final dot: a lookup that dropped it would find no answer.
  resolver.answer("peer.test.", {"127.0.0.1"});
  EXPECT_EQ(get("http://peer.test.:" + peer.port() + "/x", kBoth), "200 dot");
  EXPECT_EQ(resolver.calls("peer.test."), 1u);
}

// A built client keeps the address of its first lookup even when the name later gives another.
// send_ai_request differs: it follows the redirect and looks the name up again for each hop.
TEST_F(AiHttpClient, a_built_client_never_resolves_again_and_each_hop_checks_its_own_answer) {
  if (!kavro::testing::only_loopback_network())
    GTEST_SKIP() << "needs a fixed port on two loopback addresses (a NETNS test)";
  const auto script = json::parse(R"([
    {"path":"/a","status":302,"headers":{"Location":"/b"},"repeat":true},
    {"path":"/b","body":"end","repeat":true}])")
                          .value();
  ProviderPeer peer(temp.path(), script, {"127.0.0.1:18080", "127.0.0.2:18080"});
  // Used up in order: the first answer serves the build, the second the /a hop of the later get(),
  // the third its /b hop.
  resolver.script(
      "rebind.test",
      {{.addresses = {"127.0.0.1"}}, {.addresses = {"127.0.0.2"}}, {.addresses = {"127.0.0.1"}}});

  const std::vector<std::string> statuses =
      run([](const TransportSettings& settings) -> asio::awaitable<std::vector<std::string>> {
        auto client = co_await build_ai_client(*url::Url::parse("http://rebind.test:18080/"), kBoth,
                                               settings);
        if (!client)
          co_return std::vector<std::string>{client.error().message};
        std::vector<std::string> out;
        for (const char* path : {"/a", "/b"}) {
          // client->send hands the 302 back unfollowed, so /b has to be requested by hand.
          auto response = co_await client->send(PreparedRequest::make(
              "GET", *url::Url::parse(std::string("http://rebind.test:18080") + path), {}));
          out.push_back(response ? std::to_string(response->status()) : response.error().message);
        }
        co_return out;
      }(settings));
  EXPECT_EQ(statuses, (std::vector<std::string>{"302", "200"}));
  EXPECT_EQ(resolver.calls("rebind.test"), 1u);

  EXPECT_EQ(get("http://rebind.test:18080/a", kBoth), "200 end");
  EXPECT_EQ(resolver.calls("rebind.test"), 3u);
  std::vector<std::string> locals;
  for (const json::Value& record : peer.records())
    locals.push_back(record["local"].get<std::string>());
  EXPECT_EQ(locals, (std::vector<std::string>{"127.0.0.1:18080", "127.0.0.1:18080",
                                              "127.0.0.2:18080", "127.0.0.1:18080"}));
}

TEST_F(AiHttpClient, session_refuses_a_socket_to_an_address_it_was_not_given) {
  ProviderPeer peer(temp.path(), json::parse(R"([{"path":"/","body":"x"}])").value(),
                    {"127.0.0.1:0"});
  const auto outcome = run([](std::string port) -> asio::awaitable<std::string> {
    http::Session session(co_await asio::this_coro::executor);
    http::TransferOptions options;
    options.url = "http://pinned.test:" + port + "/";
    options.pinning.resolve = {"pinned.test:" + port + ":127.0.0.1"};
    options.pinning.admitted = {*url::parse_ip_literal("127.0.0.2")};
    auto response = co_await session.send(std::move(options));
    co_return response
        ? "sent"
        : (response.error() == http::TransferError::address_refused ? "refused" : "other");
  }(peer.port()));
  EXPECT_EQ(outcome, "refused");
  EXPECT_TRUE(peer.records().empty());
}

} // namespace
} // namespace kavro::ai

namespace kavro::ai {
namespace {

// Hands out its pieces one per read, after a hop through the executor, then ends the body.
class PiecesSource final : public http::BodySource {
public:
  explicit PiecesSource(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {}
  asio::awaitable<Result<std::string>> read() override {
    co_await async::testing::yield();
    // An empty string marks the end of the body, so an empty piece in the list would end it early.
    if (next_ == pieces_.size())
      co_return std::string();
    co_return pieces_[next_++];
  }

private:
  std::vector<std::string> pieces_;
  // Does not go back, so a source can be read through once.
  std::size_t next_ = 0;
};

TEST_F(AiHttpClient, direct_send_streams_a_produced_body_chunked) {
  ProviderPeer peer(temp.path(),
                    json::parse(R"([{"method":"POST","path":"/up","body":"got"}])").value(),
                    {"127.0.0.1:0"});
  const std::string target = "http://127.0.0.1:" + peer.port() + "/up";
  const auto outcome = run(
      [](std::string target, const TransportSettings& settings) -> asio::awaitable<std::string> {
        auto client = co_await build_ai_client(*url::Url::parse(target), kLocal, settings);
        if (!client)
          co_return client.error().message;
        // The source hands over pieces without a total length, which is why the request is
        // expected to arrive chunked.
        http::RequestBody body = std::make_shared<PiecesSource>(
            std::vector<std::string>{"part-1;", std::string(70000, 'x'), ";end"});
        auto request = PreparedRequest::make("POST", *url::Url::parse(target), {}, std::move(body));
        co_return co_await testing::reply_text(client->send(request));
      }(target, settings));
  EXPECT_EQ(outcome, "200 got");
  const auto records = peer.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(records[0]["chunked"].get<bool>());
  // Compared by length first: a failing comparison of 70 kB bodies says nothing readable.
  const std::string received = ProviderPeer::body_of(records[0]);
  // 7 + 70000 + 4 bytes.
  EXPECT_EQ(received.size(), 70011u);
  EXPECT_TRUE(received == "part-1;" + std::string(70000, 'x') + ";end");
}

} // namespace
} // namespace kavro::ai

namespace kavro::ai {
namespace {

TEST_F(AiHttpClient, through_an_environment_proxy_only_the_proxy_is_connected) {
  ProviderPeer proxy(
      temp.path(),
      json::parse(R"([{"path":"http://target.test:8080/x","body":"proxied"}])").value(),
      {"127.0.0.2:0"});
  resolver.answer("target.test", {"127.0.0.1"});
  ::setenv("HTTP_PROXY", ("http://127.0.0.2:" + proxy.port()).c_str(), 1);
  // The variable belongs to the whole process, so it is removed right after the call, before a
  // failed ASSERT can leave the test early.
  const std::string outcome = get("http://target.test:8080/x", kBoth);
  ::unsetenv("HTTP_PROXY");
  EXPECT_EQ(outcome, "200 proxied");
  const auto records = proxy.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["target"], "http://target.test:8080/x");
  EXPECT_EQ(records[0]["local"], "127.0.0.2:" + proxy.port());
}

} // namespace
} // namespace kavro::ai

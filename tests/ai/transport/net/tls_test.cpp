/*
 * Checks that requests to public addresses go out only over HTTPS with a certificate that
 * verifies, and that failures come back as fixed texts. SetUp makes a test authority and puts its
 * certificate into the settings that both helpers pass on, and the peers hold leaves from that
 * same authority. The helpers flatten a reply or an error into one string, so each expectation is
 * a plain comparison.
 */
#include "ai/transport/client.hpp"
#include "tests/ai/transport/net/provider_fixture.hpp"
#include "tests/core/async/support.hpp"
#include "tests/support/waiting.hpp"

#include <gtest/gtest.h>

namespace kavro::ai {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using kavro::ai::testing::ProviderPeer;

class AiHttpClientTls : public async::testing::AsyncTest {
protected:
  // The skip returns from SetUp and keeps the test body from running, so ca is filled whenever the
  // body dereferences it.
  void SetUp() override {
    if (!testing::add_test_addresses())
      GTEST_SKIP() << "needs its own network namespace (a NETNS test)";
    std::filesystem::create_directories(temp / "ca");
    ca.emplace(peers::make_test_ca(temp / "ca"));
    settings.ca_file = ca->ca_certificate;
    settings.connect_timeout = kavro::testing::kGenerousLimit;
    settings.total_timeout = kavro::testing::kGenerousLimit;
  }

  std::string outcome(asio::awaitable<Result<http::Response>> sending) {
    return run(testing::reply_text(std::move(sending)));
  }
  std::string send(const std::string& target, NetworkPermissions permissions = {}) {
    return outcome(send_ai_request(PreparedRequest::make("GET", *url::Url::parse(target), {}),
                                   permissions, settings));
  }
  std::string media(const std::string& target) {
    return outcome(fetch_ai_media(*url::Url::parse(target), {}, settings));
  }

  kavro::testing::TempFolder temp;
  std::optional<peers::TestCa> ca;
  TransportSettings settings;
};

TEST_F(AiHttpClientTls, public_addresses_need_https_and_a_verified_certificate) {
  const auto script = json::parse(R"([
    {"path":"/ok","body":"secure","repeat":true},
    {"path":"/silent","stall":true,"repeat":true},
    {"path":"/head","stall_body":true,"headers":{"Content-Length":"10"},"repeat":true}])")
                          .value();
  // The leaf lists both addresses as IP entries because the URLs below carry an address, not a
  // host name.
  ProviderPeer good(temp.path(), script, {"5.6.7.8:443", "[2a00:1::1]:443"},
                    peers::issue_test_leaf(*ca, "provider", {"IP:5.6.7.8", "IP:2a00:1::1"}));
  // Same authority, but the leaf names another host, so the name check has to refuse it.
  ProviderPeer wrong(temp.path(), script, {"5.6.7.8:8443"},
                     peers::issue_test_leaf(*ca, "wrong", {"DNS:wrong.test"}));

  EXPECT_EQ(send("https://5.6.7.8/ok"), "200 secure");
  EXPECT_EQ(send("https://[2a00:1::1]/ok"), "200 secure");
  EXPECT_EQ(media("https://5.6.7.8/ok"), "200 secure");
  EXPECT_EQ(send("http://5.6.7.8/ok"), kHttpsRequired.text());
  EXPECT_EQ(send("http://5.6.7.8/ok", {.allow_local_ai = false, .allow_lan_ai = true}),
            kHttpsRequired.text());

  EXPECT_EQ(send("https://5.6.7.8:8443/ok"), kConnectionFailed.text());
  EXPECT_EQ(media("https://5.6.7.8:8443/ok"), kMediaConnectionFailed.text());
  // Neither peer listens on port 9; the text equals the one for a refused certificate.
  EXPECT_EQ(send("https://5.6.7.8:9/ok"), kConnectionFailed.text());
  EXPECT_EQ(media("https://5.6.7.8:9/ok"), kMediaConnectionFailed.text());
  // A peer that answers nothing, or no whole body: only the request's own limit ends these.
  settings.total_timeout = 500ms;
  EXPECT_EQ(send("https://5.6.7.8/silent"), kRequestTimeout.text());
  EXPECT_EQ(media("https://5.6.7.8/silent"), kMediaConnectionFailed.text());
  // The status arrived before the stall, so 200 is kept and the read error stands in for the body.
  EXPECT_EQ(send("https://5.6.7.8/head"), "200 " + std::string(kProviderResponseReadFailed));
  // The handshake failed first, so no request reached this peer.
  EXPECT_EQ(wrong.records().size(), 0u);
}

} // namespace
} // namespace kavro::ai

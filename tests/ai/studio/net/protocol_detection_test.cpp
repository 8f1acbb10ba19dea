// Protocol detection against the provider peer: the probe order, what a probe carries, and how
// HTML pages, empty lists and oversized replies count.
#include "ai/studio/protocol_detection.hpp"
#include "tests/ai/studio/net/service_net_fixture.hpp"
#include "tests/core/async/support.hpp"
#include "tests/support/scripted_resolver.hpp"

#include <gtest/gtest.h>
#include <string>

namespace kavro::ai {
namespace {

using testing::ProviderPeer;

// One list entry makes a probe a hit in these tests, whichever route serves it. The empty `models`
// list in the first test counts as a miss.
constexpr const char* kProbeList = R"({"data":[{"id":"m-1"}]})";
constexpr const char* kPage = "<!doctype html><html><body>hi</body></html>";

json::Value probe_route(std::string path, std::string body = kProbeList, int status = 200) {
  return {{"method", "GET"}, {"path", std::move(path)}, {"status", status}, {"body", body}};
}

class AiProtocolDetection : public testing::AiServiceNetFixture {
protected:
  Answer detect(const std::string& id) {
    return call("ai_detect_protocol", {{"connectionId", id}});
  }

  // Gives the request targets in the order of the peer's records, so one comparison checks the
  // order of the probes and that no extra one was sent.
  static std::vector<std::string> targets(const ProviderPeer& peer) {
    std::vector<std::string> out;
    for (const json::Value& record : peer.records())
      out.push_back(record["target"].get<std::string>());
    return out;
  }
};

TEST_F(AiProtocolDetection, every_probe_runs_in_order_and_each_hit_is_reported) {
  ProviderPeer peer(temp.path(),
                    json::Value::array({probe_route("/v1/models"),
                                        probe_route("/v1beta/models", R"({"models":[]})"),
                                        probe_route("/api/tags")}),
                    {"127.0.0.1:0"});
  // The stored base URL ends at the port, so the `/v1` and `/v1beta` seen in the targets below are
  // added by detection.
  const ProviderProfile connection = store_connection(peer, "openai-compatible");
  const Answer answer = detect(connection.id);
  // Three probes are answered but only two names come back: the second reply is a valid but empty
  // list, which neither counts as a hit nor stops the third probe.
  EXPECT_EQ(answer.text, R"(["OPENAI_CHAT_COMPLETIONS","OLLAMA_NATIVE"])");
  const auto records = peer.records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(targets(peer), (std::vector<std::string>{"/v1/models", "/v1beta/models", "/api/tags"}));
  // The same stored key travels in a different header for each keyed probe.
  EXPECT_EQ(header_of(records[0], "Authorization"), "Bearer sk-canary-7f3a");
  EXPECT_EQ(header_of(records[1], "x-goog-api-key"), "sk-canary-7f3a");
  // The Ollama probe never carries the key.
  EXPECT_EQ(header_of(records[2], "Authorization"), "<absent>");
  EXPECT_EQ(header_of(records[2], "x-goog-api-key"), "<absent>");
}

TEST_F(AiProtocolDetection, without_a_key_only_the_keyless_probe_is_sent) {
  ProviderPeer peer(temp.path(), json::Value::array({probe_route("/api/tags", kPage)}),
                    {"127.0.0.1:0"});
  // The empty key argument stores the connection without a key.
  const ProviderProfile connection = store_connection(peer, "OLLAMA_NATIVE", "");
  EXPECT_EQ(detect(connection.id).text, kDetectionSawHtml.text());
  EXPECT_EQ(targets(peer), std::vector<std::string>{"/api/tags"});
  // The same call now ends differently: the peer's single scripted route served its page to the
  // first call, so no HTML is seen this time.
  EXPECT_EQ(detect(connection.id).text, kProtocolNotDetected.text());
}

TEST_F(AiProtocolDetection, an_html_page_counts_only_when_it_came_with_success) {
  json::Value pages_200 = json::Value::array();
  json::Value pages_404 = json::Value::array();
  // Every probe path gets the page, so no probe can hit, and the two peers differ in the status
  // alone.
  for (const char* path : {"/v1/models", "/v1beta/models", "/api/tags"}) {
    pages_200.push_back(probe_route(path, kPage));
    pages_404.push_back(probe_route(path, kPage, 404));
  }
  ProviderPeer ok_pages(temp.path(), pages_200, {"127.0.0.1:0"});
  ProviderPeer missing_pages(temp.path(), pages_404, {"127.0.0.1:0"});
  EXPECT_EQ(detect(store_connection(ok_pages, "openai-compatible").id).text,
            kDetectionSawHtml.text());
  EXPECT_EQ(detect(store_connection(missing_pages, "openai-compatible").id).text,
            kProtocolNotDetected.text());
}

TEST_F(AiProtocolDetection, an_oversized_reply_ends_detection_before_later_probes) {
  // The size 2,097,153 is 2 × 1,048,576 + 1. The two later routes would each be a hit, so the
  // error shows that detection stopped instead of collecting them.
  ProviderPeer peer(
      temp.path(),
      json::Value::array(
          {json::Value{{"method", "GET"}, {"path", "/v1/models"}, {"generate", 2'097'153}},
           probe_route("/v1beta/models"), probe_route("/api/tags")}),
      {"127.0.0.1:0"});
  const ProviderProfile connection = store_connection(peer, "openai-compatible");
  EXPECT_EQ(detect(connection.id).text, kProviderResponseTooLarge);
  EXPECT_EQ(targets(peer), std::vector<std::string>{"/v1/models"});

  EXPECT_EQ(detect(Uuid::new_v4().to_string()).text, kDetectionConnectionNotFound);
  ProviderProfile disabled = connection;
  // A fresh id keeps the enabled connection as it is and stores the disabled one beside it.
  disabled.id = Uuid::new_v4().to_string();
  disabled.enabled = false;
  ASSERT_TRUE(save_provider_profile(disabled, "", environment));
  EXPECT_EQ(detect(disabled.id).text, kDetectionConnectionDisabled);
}

TEST_F(AiProtocolDetection, a_host_that_cannot_be_resolved_ends_at_the_first_probe) {
  ProviderPeer peer(temp.path(), json::Value::array(), {"127.0.0.1:0"});
  ProviderProfile connection = store_connection(peer, "openai-compatible");
  connection.id = Uuid::new_v4().to_string();
  connection.base_url = "http://no-such-host.invalid:" + peer.port() + "/v1";
  // This replaces the whole metadata object, so the `allowLocalAi` set by `store_connection` is
  // gone.
  connection.model_metadata = {{"allowLanAi", true}};
  ASSERT_TRUE(save_provider_profile(connection, "sk-canary-7f3a", environment));
  kavro::testing::ScriptedResolver resolver;
  // The commands were registered with the fixture's environment, so the changed copy is passed to
  // `detect_protocol` directly. It only points to the resolver, which must outlive the call.
  AiServiceEnvironment unresolved = environment;
  unresolved.transport.resolver = &resolver;
  auto detected = async::testing::block_on(runtime, detect_protocol(connection.id, unresolved));
  ASSERT_FALSE(detected);
  EXPECT_EQ(detected.error().message, kDnsFailed.text());
  // A single lookup shows that the failure ended detection; the URL uses the peer's port, yet no
  // request arrived there.
  EXPECT_EQ(resolver.total_calls(), 1u);
  EXPECT_TRUE(peer.records().empty());
}

} // namespace
} // namespace kavro::ai

// Model discovery against the provider peer: the endpoint and authentication of each protocol
// family, the refusals before and after the request, and the body limit.
#include "ai/studio/model_discovery.hpp"
#include "tests/ai/studio/net/service_net_fixture.hpp"

#include <algorithm>
#include <cctype>
#include <gtest/gtest.h>
#include <string>

namespace kavro::ai {
namespace {

using testing::ProviderPeer;

// The first id has a "models/" prefix that the expected answer drops, and the second has no name,
// which becomes a null displayName.
constexpr const char* kList = R"({"data":[{"id":"models/m-1","name":"Model One"},{"id":"m-2"}]})";
constexpr const char* kListJson =
    R"([{"model":"m-1","displayName":"Model One","capabilities":[],"protocol":null},)"
    R"({"model":"m-2","displayName":null,"capabilities":[],"protocol":null}])";

// One scripted answer of the peer: a GET on the path gets this status and body.
json::Value list_route(std::string path, std::string body = kList, int status = 200) {
  return {{"method", "GET"}, {"path", std::move(path)}, {"status", status}, {"body", body}};
}

// A model list of exactly `size` bytes.
std::string list_of_size(std::size_t size) {
  // The head is 28 bytes and the closing quote and brace are 2, so a size of 2,000,000 takes
  // 1,999,970 filler bytes. The size must be at least 30, or the unsigned subtraction wraps round.
  const std::string head = R"({"data":[{"id":"m"}],"pad":")";
  return head + std::string(size - head.size() - 2, 'x') + "\"}";
}

// Runs discovery through the command itself, against a local peer that plays scripted answers and
// records the requests it receives.
class AiModelDiscovery : public testing::AiServiceNetFixture {
protected:
  Answer discover(const std::string& id) {
    return call("ai_discover_models", {{"connectionId", id}});
  }
};

TEST_F(AiModelDiscovery, each_protocol_family_lists_from_its_endpoint_with_its_key_header) {
  struct Case {
    const char* protocol;
    const char* path;
    const char* header;
    const char* value;
  };
  // Protocol names come in both spellings, lower case with hyphens and upper case with
  // underscores. The first appends /models to the base as given, while the others add their own
  // version or API folder.
  const Case cases[] = {
      {"openai-compatible", "/models", "Authorization", "Bearer sk-canary-7f3a"},
      {"OPENAI_RESPONSES", "/v1/models", "Authorization", "Bearer sk-canary-7f3a"},
      {"ANTHROPIC_MESSAGES", "/v1/models", "x-api-key", "sk-canary-7f3a"},
      {"GEMINI_STREAM_GENERATE_CONTENT", "/v1beta/models", "x-goog-api-key", "sk-canary-7f3a"},
      {"OLLAMA_NATIVE", "/api/tags", "Authorization", "Bearer sk-canary-7f3a"},
  };
  json::Value script = json::Value::array();
  // Routes are added in the order of the cases, which matters because two of them share
  // /v1/models.
  for (const Case& each : cases)
    script.push_back(list_route(each.path));
  ProviderPeer peer(temp.path(), script, {"127.0.0.1:0"});
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].protocol);
    const ProviderProfile connection = store_connection(peer, cases[i].protocol);
    const Answer answer = discover(connection.id);
    EXPECT_TRUE(answer.ok) << answer.text;
    EXPECT_EQ(answer.text, kListJson);
    const auto records = peer.records();
    // The peer keeps earlier requests, so after round i there are i + 1 records and the newest is
    // at index i. A retry or an extra request would break the count.
    ASSERT_EQ(records.size(), i + 1);
    EXPECT_EQ(records[i]["target"], cases[i].path);
    EXPECT_EQ(header_of(records[i], cases[i].header), cases[i].value);
  }
  // Index 2 is the ANTHROPIC_MESSAGES case, whose protocol also requires a version header.
  EXPECT_EQ(header_of(peer.records()[2], "anthropic-version"), "2023-06-01");
}

TEST_F(AiModelDiscovery, keyless_ollama_sends_no_authorization_and_a_v1_base_is_not_doubled) {
  ProviderPeer peer(temp.path(),
                    json::Value::array({list_route("/api/tags"), list_route("/v1/models")}),
                    {"127.0.0.1:0"});
  // The empty last argument stores the connection without a key, which this protocol accepts.
  const ProviderProfile ollama = store_connection(peer, "OLLAMA_NATIVE", "");
  EXPECT_EQ(discover(ollama.id).text, kListJson);
  ProviderProfile openai = store_connection(peer, "OPENAI_CHAT_COMPLETIONS");
  // The base already ends in the version folder and a slash. The target below must be /v1/models,
  // not /v1/v1/models and not one with a double slash.
  openai.base_url += "/v1/";
  // A fresh id makes this a separate connection, so it does not replace the one just stored.
  openai.id = Uuid::new_v4().to_string();
  ASSERT_TRUE(save_provider_profile(openai, "sk-canary-7f3a", environment));
  EXPECT_EQ(discover(openai.id).text, kListJson);

  const auto records = peer.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(header_of(records[0], "Authorization"), "<absent>");
  EXPECT_EQ(records[1]["target"], "/v1/models");
}

TEST_F(AiModelDiscovery, refusals_name_the_connection_the_protocol_or_the_status) {
  // Only two routes are scripted, for the two calls that reach the peer. The refusals after them
  // must come without a request.
  ProviderPeer peer(temp.path(),
                    json::Value::array({list_route("/models", "secret body", 401),
                                        list_route("/models", "<!DOCTYPE html><p>x</p>")}),
                    {"127.0.0.1:0"});
  const ProviderProfile listed = store_connection(peer, "openai-compatible");
  // The expected text is built from the status alone, so equality also shows that the peer's body
  // is not repeated to the user.
  EXPECT_EQ(discover(listed.id).text, discovery_status_error(401));
  // The second answer has status 200, so it is the HTML body that gets it refused.
  EXPECT_EQ(discover(listed.id).text, kHtmlResponse.text());

  // A connection id in other letter case is another id.
  std::string upper = listed.id;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  EXPECT_EQ(discover(upper).text, kDiscoveryConnectionNotFound);

  // A copy of the working connection with only its id and enabled flag changed, so the flag is the
  // reason for the refusal.
  ProviderProfile disabled = listed;
  disabled.id = Uuid::new_v4().to_string();
  disabled.enabled = false;
  ASSERT_TRUE(save_provider_profile(disabled, "sk-canary-7f3a", environment));
  EXPECT_EQ(discover(disabled.id).text, kDiscoveryConnectionDisabled);

  // The same protocol with no key is refused before sending, unlike the keyless Ollama connection
  // above.
  const ProviderProfile keyless = store_connection(peer, "openai-compatible", "");
  EXPECT_EQ(discover(keyless.id).text, kDiscoveryKeyMissing);

  // The host is checked first; then the protocol has no list to ask for.
  const ProviderProfile custom = store_connection(peer, "DASHSCOPE_NATIVE", "sk-canary-7f3a");
  EXPECT_EQ(discover(custom.id).text, kNoDiscoveryEndpoint);
  // Still the two requests from the first calls: an unknown id, a disabled connection, a missing
  // key and a protocol without a list sent nothing.
  EXPECT_EQ(peer.records().size(), 2u);
}

TEST_F(AiModelDiscovery, a_list_of_two_million_bytes_is_read_and_one_byte_more_is_refused) {
  // The three routes share one path and are used up in order, one for each call below. The second
  // sends its body in chunks of 1,000,000 and 1,000,001 bytes, so each is under the limit and only
  // their sum, 2,000,001, exceeds it.
  ProviderPeer peer(
      temp.path(),
      json::Value::array(
          {list_route("/models", list_of_size(2'000'000)),
           json::Value{{"method", "GET"},
                       {"path", "/models"},
                       {"chunks",
                        {list_of_size(2'000'001).substr(0, 1'000'000),
                         list_of_size(2'000'001).substr(1'000'000)}}},
           json::Value{
               {"method", "GET"}, {"path", "/models"}, {"body", kList}, {"drop_after", 10}}}),
      {"127.0.0.1:0"});
  const ProviderProfile listed = store_connection(peer, "openai-compatible");
  // The body of exactly 2,000,000 bytes is accepted, and its long "pad" member is ignored.
  EXPECT_EQ(discover(listed.id).text,
            R"([{"model":"m","displayName":null,"capabilities":[],"protocol":null}])");
  EXPECT_EQ(discover(listed.id).text, kModelListTooLarge);
  // The third answer breaks off partway, which is reported as a failed download rather than as a
  // list that is too large.
  EXPECT_EQ(discover(listed.id).text, kModelListDownloadFailed);
}

} // namespace
} // namespace kavro::ai

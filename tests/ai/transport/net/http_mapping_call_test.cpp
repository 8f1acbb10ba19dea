/*
 * Checks what a custom HTTP JSON mapping sends to a provider and how the reply becomes a text or
 * an error. A test builds a mapping, puts it into the connection's metadata and runs a whole text
 * call against a scripted peer; the outcome comes back as one string, and the peer's records show
 * what was sent. Replies are scripted in the order of the calls, so a new case needs its reply at
 * the same place. A mapping that is refused must leave the records empty.
 */
#include "ai/transport/detail/mapping_validation.hpp"
#include "ai/transport/http_mapping_call.hpp"
#include "ai/transport/text_call.hpp"
#include "tests/ai/transport/net/provider_fixture.hpp"
#include "tests/core/async/support.hpp"
#include "tests/support/waiting.hpp"

#include <gtest/gtest.h>

namespace kavro::ai {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using kavro::ai::testing::ProviderPeer;

class AiHttpMappingCall : public async::testing::AsyncTest {
protected:
  AiHttpMappingCall() {
    settings.connect_timeout = kavro::testing::kGenerousLimit;
    settings.total_timeout = kavro::testing::kGenerousLimit;
  }

  // The answer of a text call through the mapping, as the text road takes it.
  std::string call(const ProviderPeer& peer, json::Value mapping, std::string key = "k-1") {
    // The base URL ends in /api and the mapping's endpoint is /chat, so requests go to /api/chat.
    // The peer listens on loopback, hence allowLocalAi.
    TextConnection connection{.protocol = "CUSTOM_HTTP_JSON",
                              .base_url = "http://127.0.0.1:" + peer.port() + "/api",
                              .text_model = "m1",
                              .preset_id = std::nullopt,
                              .model_metadata = {{"allowLocalAi", true},
                                                 {"streaming", true},
                                                 {"genericHttp", std::move(mapping)}},
                              .api_key = std::move(key)};
    return run([](TextConnection connection, UploadRegistry& uploads,
                  const TransportSettings& settings) -> asio::awaitable<std::string> {
      auto text = co_await run_text_call(connection, "sys", "hi there", uploads, settings);
      co_return text ? *text : text.error().message;
    }(std::move(connection), uploads, settings));
  }

  // Leaves out three headers the cases do not compare and keeps the rest in the order received, so
  // comparing the vectors also checks order and spelling.
  static std::vector<std::pair<std::string, std::string>>
  mapping_headers(const json::Value& record) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const json::Value& pair : record["headers"]) {
      std::string name = pair[0].get<std::string>();
      if (name != "Host" && name != "Accept" && name != "Content-Length")
        out.emplace_back(std::move(name), pair[1].get<std::string>());
    }
    return out;
  }

  kavro::testing::TempFolder temp;
  TransportSettings settings;
  // The files this test's calls may upload.
  UploadRegistry uploads{system_clock(), shell::built_in_path_policy()};
};

json::Value mapping(std::string method, std::string auth,
                    json::Value extra = json::Value::object()) {
  json::Value m = {{"method", std::move(method)},
                   {"endpoint", "/chat"},
                   {"auth", std::move(auth)},
                   {"textPath", "/out/text"}};
  // Values in extra win over the defaults: a case that gives textPath replaces /out/text and
  // leaves the other three as they are.
  for (auto& [key, value] : extra.items())
    m[key] = value;
  return m;
}

json::Value reply_route(std::string method, std::string body, int status = 200) {
  return {{"method", std::move(method)}, {"path", "/api/chat"}, {"status", status}, {"body", body}};
}

TEST_F(AiHttpMappingCall, each_auth_style_reaches_the_provider_as_written) {
  const std::string answer = R"({"out":{"text":" answer "}})";
  json::Value script = json::Value::array();
  // Follows the order of the cases below; a case added there needs its method here too.
  for (const char* method : {"POST", "POST", "POST", "PUT", "GET", "POST"})
    script.push_back(reply_route(method, answer));
  ProviderPeer peer(temp.path(), script, {"127.0.0.1:0"});
  using Headers = std::vector<std::pair<std::string, std::string>>;
  struct StyleCase {
    json::Value mapping;
    std::string key;
    std::string target;
    Headers headers;
    std::string body;
  };
  // How the key travels depends on auth. For query it is form-encoded after the mapping's own
  // parameters, so "k 1:&" becomes k+1%3A%26, under "key" unless authHeader names another
  // parameter. For basic the whole key is used, second colon included. For header the mapping's
  // own headers come first, then the key with its prefix, or a bare x-api-key when no name is
  // given. A body that is just a template arrives as a quoted JSON string. GET and a null body
  // send neither a body nor a Content-Type.
  const StyleCase cases[] = {
      {mapping("POST", "query",
               {{"query", {{"model", "${MODEL}"}, {"a", "x y"}}},
                {"body", {{"prompt", "${PROMPT}"}, {"system", "${SYSTEM}"}, {"n", 1}}}}),
       "k 1:&",
       "/api/chat?a=x+y&model=m1&key=k+1%3A%26",
       {{"Content-Type", "application/json"}},
       R"({"n":1,"prompt":"hi there","system":"sys"})"},
      {mapping("POST", "query", {{"authHeader", "token"}, {"body", "${MODEL}"}}),
       "k",
       "/api/chat?token=k",
       {{"Content-Type", "application/json"}},
       R"("m1")"},
      {mapping("POST", "basic", {{"body", {{"m", "${MODEL}"}}}}),
       "user:pa:ss",
       "/api/chat",
       {{"Authorization", "Basic dXNlcjpwYTpzcw=="}, {"Content-Type", "application/json"}},
       R"({"m":"m1"})"},
      {mapping("PUT", "header",
               {{"authHeader", "X-Auth"},
                {"authPrefix", "Token "},
                {"headers", {{"Content-Type", "text/plain"}, {"X-Key", "K ${API_KEY}"}}},
                {"body", "${PROMPT}"}}),
       "k-1",
       "/api/chat",
       {{"Content-Type", "text/plain"}, {"X-Key", "K k-1"}, {"X-Auth", "Token k-1"}},
       R"("hi there")"},
      {mapping("GET", "bearer", {{"body", {{"ignored", true}}}}),
       "k-1",
       "/api/chat",
       {{"Authorization", "Bearer k-1"}},
       ""},
      {mapping("POST", "header", {{"body", nullptr}}),
       "k-1",
       "/api/chat",
       {{"x-api-key", "k-1"}},
       ""},
  };
  // The spaces around the answer have to come back untrimmed.
  for (const StyleCase& c : cases)
    EXPECT_EQ(call(peer, c.mapping, c.key), " answer ") << c.mapping.dump();
  const auto records = peer.records();
  // Stops the test on a mismatch, since the loop below indexes both lists together.
  ASSERT_EQ(records.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(records[i]["method"], cases[i].mapping["method"]);
    EXPECT_EQ(records[i]["target"], cases[i].target);
    EXPECT_EQ(mapping_headers(records[i]), cases[i].headers);
    EXPECT_EQ(ProviderPeer::body_of(records[i]), cases[i].body);
  }
}

TEST_F(AiHttpMappingCall, statuses_and_reply_paths_decide_the_answer) {
  // Holds an error object and a usable text at once: with errorPath set the error wins, even
  // though its code is 0.
  const std::string both = R"({"error":{"code":0},"out":{"text":"t"}})";
  // Ten replies for ten calls, used up in order; moving a call means moving its reply.
  json::Value script = json::Value::array(
      {reply_route("POST", R"({"out":{"text":"ok200"}})", 200),
       reply_route("POST", R"({"out":{"text":"ok299"}})", 299), reply_route("POST", "{}", 400),
       reply_route("POST", "{}", 401), reply_route("POST", "{}", 500), reply_route("POST", both),
       reply_route("POST", R"({"error":"","out":{"text":"t"}})"),
       reply_route("POST", R"({"out":{"text":"  "}})"), reply_route("POST", R"("bare")"),
       reply_route("POST", R"({"out":{"text":42}})")});
  ProviderPeer peer(temp.path(), script, {"127.0.0.1:0"});
  const json::Value with_error = {{"errorPath", "/error"}};
  EXPECT_EQ(call(peer, mapping("POST", "none")), "ok200");
  EXPECT_EQ(call(peer, mapping("POST", "none")), "ok299");
  for (int status : {400, 401, 500})
    EXPECT_EQ(call(peer, mapping("POST", "none")), mapping_status_error(status));
  // Pins the wording itself: the loop above compares against the same function and would accept a
  // changed text.
  EXPECT_EQ(mapping_status_error(404), "UPSTREAM_ERROR：自定义AI服务返回HTTP 404");
  EXPECT_EQ(call(peer, mapping("POST", "none", with_error)), kMappingErrorReported.text());
  EXPECT_EQ(call(peer, mapping("POST", "none", with_error)), "t");
  // Text made of spaces alone counts as no text.
  EXPECT_EQ(call(peer, mapping("POST", "none")), kMappingNoText.text());
  EXPECT_EQ(call(peer, mapping("POST", "none", {{"textPath", ""}})), "bare");
  // 42 sits at the right path but is not a string, and it is not converted.
  EXPECT_EQ(call(peer, mapping("POST", "none")), kMappingNoText.text());
  EXPECT_EQ(peer.records().size(), 10u);
}

TEST_F(AiHttpMappingCall, refusals_before_anything_is_sent) {
  ProviderPeer peer(temp.path(), json::Value::array(), {"127.0.0.1:0"});
  const std::string key_81(81, 'q');
  // The last case fails because of the key and not the mapping: call() passes k-1 by default,
  // which has no colon between a user and a password.
  const std::pair<json::Value, std::string> cases[] = {
      {nullptr, std::string(kMappingShapeInvalid)},
      {"text", std::string(kMappingShapeInvalid)},
      {mapping("DELETE", "none"), std::string(kMappingMethodOrAuthInvalid)},
      {mapping("POST", "none", {{"query", {{key_81, "v"}}}}), std::string(kMappingQueryKeyInvalid)},
      {mapping("POST", "none", {{"query", {{"q", "${NOPE}"}}}}),
       std::string(kTemplateUnknownVariable)},
      {mapping("POST", "basic"), std::string(kMappingBasicKeyInvalid)},
  };
  for (const auto& [given, outcome] : cases)
    EXPECT_EQ(call(peer, given), outcome) << given.dump();
  // An error text could also follow a request; the empty records show that nothing went out.
  EXPECT_TRUE(peer.records().empty());
}

} // namespace
} // namespace kavro::ai

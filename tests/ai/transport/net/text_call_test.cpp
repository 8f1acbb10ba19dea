/*
 * Runs text calls for each supported protocol against a scripted local peer and checks both the
 * request that went out and the text or error that came back. A test scripts one reply per
 * expected call, builds a connection to the peer with connection(), and runs it with call().
 * Replies for the same path are used up in script order, so the calls must be made in the order of
 * the script. The protocol table supplies the expected path, headers and body, from which plain,
 * keyless and streamed requests are all checked.
 */
#include "ai/transport/detail/sse.hpp"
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

class AiTextCall : public async::testing::AsyncTest {
protected:
  AiTextCall() {
    settings.connect_timeout = kavro::testing::kGenerousLimit;
    settings.total_timeout = kavro::testing::kGenerousLimit;
  }

  // Gives the text on success and the error message otherwise, so tests compare one string.
  std::string call(const TextConnection& connection, std::string system = "sys",
                   std::string user = "hello") {
    // The connection may be passed by reference because run() finishes the coroutine before this
    // method returns. The coroutine captures nothing and takes everything as parameters, which
    // live as long as it does.
    return run([](const TextConnection& connection, std::string system, std::string user,
                  UploadRegistry& uploads,
                  const TransportSettings& settings) -> asio::awaitable<std::string> {
      auto text = co_await run_text_call(connection, system, user, uploads, settings);
      co_return text ? *text : text.error().message;
    }(connection, std::move(system), std::move(user), uploads, settings));
  }

  TextConnection connection(const ProviderPeer& peer, std::string protocol,
                            std::string base_path = "", std::string key = "k-1",
                            bool streaming = false) const {
    // The peer listens on loopback, so local addresses must be allowed. "streaming" is left out
    // altogether unless asked for, which makes the plain calls cover the default.
    json::Value metadata = {{"allowLocalAi", true}};
    if (streaming)
      metadata["streaming"] = true;
    return {.protocol = std::move(protocol),
            .base_url = "http://127.0.0.1:" + peer.port() + base_path,
            .text_model = "m1",
            .preset_id = std::nullopt,
            .model_metadata = metadata,
            .api_key = std::move(key)};
  }

  // Keeps the order and the case of the names as recorded, because the protocol test compares the
  // full header list exactly.
  static std::vector<std::pair<std::string, std::string>> headers_of(const json::Value& record) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const json::Value& pair : record["headers"])
      out.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
    return out;
  }

  kavro::testing::TempFolder temp;
  TransportSettings settings;
  // The files this test's calls may upload.
  UploadRegistry uploads{system_clock(), shell::built_in_path_policy()};
};

// One protocol's expected request and the replies the peer gives for it. The plain reply holds the
// text "answer" and each stream event the text "an".
struct ProtocolCase {
  std::string protocol;
  // The path of a plain request. The Gemini ones differ when streaming, and the test derives that
  // path from this one.
  std::string path;
  std::string reply;
  std::string event;
  // Headers expected when a key is set, in sending order. For the Anthropic protocols this
  // includes the version header, which is not itself a key.
  std::vector<std::pair<std::string, std::string>> key_headers;
  // Compact JSON with sorted keys and without its last closing brace, so that the test can append
  // either "}" or one more member.
  std::string body;
};

// Several names share one wire format, and each is listed so that all of them are run.
// "openai-compatible" and "ark" differ from the other chat protocols in having no "/v1" in the
// path. The Ollama and DashScope rows have replies of their own shape but use the OpenAI event for
// streaming.
std::vector<ProtocolCase> protocol_cases() {
  const std::string chat =
      R"({"messages":[{"content":"sys","role":"system"},{"content":"hello","role":"user"}],"model":"m1")";
  const std::string openai_reply = R"({"choices":[{"message":{"content":"answer"}}]})";
  const std::string openai_event = R"({"choices":[{"delta":{"content":"an"}}]})";
  const std::vector<std::pair<std::string, std::string>> bearer = {{"Authorization", "Bearer k-1"}};
  const std::string gemini_body =
      R"({"contents":[{"parts":[{"text":"hello"}],"role":"user"}],"systemInstruction":{"parts":[{"text":"sys"}]})";
  const std::string anthropic_body =
      R"({"max_tokens":4096,"messages":[{"content":"hello","role":"user"}],"model":"m1","system":"sys")";
  return {
      {"OPENAI_CHAT_COMPLETIONS", "/v1/chat/completions", openai_reply, openai_event, bearer, chat},
      {"GENERIC_OPENAI_COMPATIBLE", "/v1/chat/completions", openai_reply, openai_event, bearer,
       chat},
      {"openai-compatible", "/chat/completions", openai_reply, openai_event, bearer, chat},
      {"ark", "/chat/completions", openai_reply, openai_event, bearer, chat},
      {"OPENAI_RESPONSES", "/v1/responses", R"({"output_text":"answer"})",
       R"({"type":"response.output_text.delta","delta":"an"})", bearer,
       R"({"input":"hello","instructions":"sys","model":"m1")"},
      {"ANTHROPIC_MESSAGES",
       "/v1/messages",
       R"({"content":[{"type":"text","text":"answer"}]})",
       R"({"type":"content_block_delta","delta":{"text":"an"}})",
       {{"x-api-key", "k-1"}, {"anthropic-version", "2023-06-01"}},
       anthropic_body},
      {"GENERIC_ANTHROPIC_COMPATIBLE",
       "/v1/messages",
       R"({"content":[{"type":"text","text":"answer"}]})",
       R"({"type":"content_block_delta","delta":{"text":"an"}})",
       {{"x-api-key", "k-1"}, {"anthropic-version", "2023-06-01"}},
       anthropic_body},
      {"anthropic",
       "/v1/messages",
       R"({"content":[{"type":"text","text":"answer"}]})",
       R"({"type":"content_block_delta","delta":{"text":"an"}})",
       {{"x-api-key", "k-1"}, {"anthropic-version", "2023-06-01"}},
       anthropic_body},
      {"GEMINI_GENERATE_CONTENT",
       "/v1beta/models/m1:generateContent",
       R"({"candidates":[{"content":{"parts":[{"text":"answer"}]}}]})",
       R"({"candidates":[{"content":{"parts":[{"text":"an"}]}}]})",
       {{"x-goog-api-key", "k-1"}},
       gemini_body},
      {"GENERIC_GEMINI_COMPATIBLE",
       "/v1beta/models/m1:generateContent",
       R"({"candidates":[{"content":{"parts":[{"text":"answer"}]}}]})",
       R"({"candidates":[{"content":{"parts":[{"text":"an"}]}}]})",
       {{"x-goog-api-key", "k-1"}},
       gemini_body},
      {"gemini",
       "/v1beta/models/m1:generateContent",
       R"({"candidates":[{"content":{"parts":[{"text":"answer"}]}}]})",
       R"({"candidates":[{"content":{"parts":[{"text":"an"}]}}]})",
       {{"x-goog-api-key", "k-1"}},
       gemini_body},
      {"OLLAMA_NATIVE", "/api/chat", R"({"message":{"content":"answer"}})", openai_event, bearer,
       R"({"messages":[{"content":"sys","role":"system"},{"content":"hello","role":"user"}],"model":"m1","stream":false)"},
      {"DASHSCOPE_NATIVE", "/api/v1/services/aigc/text-generation/generation",
       R"({"output":{"choices":[{"message":{"content":"answer"}}]}})", openai_event, bearer,
       R"({"input":{"messages":[{"content":"sys","role":"system"},{"content":"hello","role":"user"}]},"model":"m1","parameters":{"result_format":"message"})"},
  };
}

TEST_F(AiTextCall, every_text_protocol_sends_its_path_headers_and_body_plain_and_streamed) {
  for (const ProtocolCase& c : protocol_cases()) {
    SCOPED_TRACE(c.protocol);
    const bool gemini = c.path.ends_with(":generateContent");
    // ":generateContent" is 16 characters long, so "/v1beta/models/m1:generateContent" becomes
    // "/v1beta/models/m1:streamGenerateContent".
    const std::string stream_path =
        gemini ? c.path.substr(0, c.path.size() - 16) + ":streamGenerateContent" : c.path;
    // One route for each of the three calls below. The second has no content type, which a plain
    // reply may lack. The third has a type with a charset parameter and ends one event with LF
    // line breaks and the other with CRLF; both must be accepted.
    const json::Value script = json::Value::array(
        {json::Value{{"method", "POST"},
                     {"path", c.path},
                     {"body", c.reply},
                     {"headers", {{"Content-Type", "application/json"}}}},
         json::Value{{"method", "POST"}, {"path", c.path}, {"body", c.reply}},
         json::Value{{"method", "POST"},
                     {"path", stream_path},
                     {"headers", {{"Content-Type", "text/event-stream; charset=utf-8"}}},
                     {"chunks", {"data: " + c.event + "\n\n", "data: " + c.event + "\r\n\r\n"}}}});
    ProviderPeer peer(temp.path(), script, {"127.0.0.1:0"});
    // The base URL ends in a slash here and not in the next call. The recorded target must equal
    // the path exactly, so the slash may not be doubled.
    EXPECT_EQ(call(connection(peer, c.protocol, "/")), "answer");
    EXPECT_EQ(call(connection(peer, c.protocol, "", "")), "answer");
    // Two events of "an" are joined to "anan". The stream has no closing marker: ending after a
    // complete event is enough.
    EXPECT_EQ(call(connection(peer, c.protocol, "", "k-1", true)), "anan");

    const auto records = peer.records();
    ASSERT_EQ(records.size(), 3u);
    // These two protocols also send a temperature in the plain request.
    const bool chat_body = c.protocol == "ark" || c.protocol == "openai-compatible";
    std::vector<std::pair<std::string, std::string>> expected_headers = {
        {"Host", "127.0.0.1:" + peer.port()},
        {"Accept", "*/*"},
        {"Content-Type", "application/json"}};
    expected_headers.insert(expected_headers.end(), c.key_headers.begin(), c.key_headers.end());
    // The 1 is the closing brace missing from the table's body. The 18 is the length of
    // ,"temperature":0.7 without that brace.
    expected_headers.push_back(
        {"Content-Length", std::to_string(c.body.size() + 1 + (chat_body ? 18 : 0))});
    EXPECT_EQ(records[0]["target"], c.path);
    EXPECT_EQ(headers_of(records[0]), expected_headers);
    EXPECT_EQ(ProviderPeer::body_of(records[0]),
              c.body + (chat_body ? ",\"temperature\":0.7}" : "}"));
    // An empty key must drop the key header entirely and not send it with an empty value. The
    // version header is not checked here.
    for (const auto& [name, value] : headers_of(records[1]))
      EXPECT_TRUE(name != "Authorization" && name != "x-api-key" && name != "x-goog-api-key")
          << name;

    // For Gemini the stream is asked for by path and query, so its body stays as in the table. The
    // other protocols ask for it in the body.
    EXPECT_EQ(records[2]["target"], stream_path + (gemini ? "?alt=sse" : ""));
    const auto streamed = headers_of(records[2]);
    // Guards the index below. Accept stands second, right after Host, as in the plain request.
    ASSERT_GE(streamed.size(), 2u);
    EXPECT_EQ(streamed[1], (std::pair<std::string, std::string>{"Accept", "text/event-stream"}));
    json::Value stream_body = json::parse(c.body + "}").value();
    // Adds the member or, for Ollama, replaces the false in the table. The sorted writer then puts
    // it in its place, for example before "system" in an Anthropic body. No temperature is
    // expected in a streamed body.
    if (!gemini)
      stream_body["stream"] = true;
    EXPECT_EQ(ProviderPeer::body_of(records[2]), json::write_compact_sorted(stream_body));
  }
}

TEST_F(AiTextCall, plain_replies_map_statuses_and_refuse_web_pages) {
  json::Value script = json::Value::array();
  // The body text must not reach the user: the expected message is built from the status alone.
  for (int status : {401, 403, 404, 409, 422, 429, 400, 500})
    script.push_back({{"method", "POST"},
                      {"path", "/v1/chat/completions"},
                      {"status", status},
                      {"body", "secret detail"}});
  // The body is valid JSON, so only the content type, in any case, can give the page away. The
  // next route has no type and must be recognised by its body, despite the leading white space and
  // the lower-case doctype.
  script.push_back({{"method", "POST"},
                    {"path", "/v1/chat/completions"},
                    {"headers", {{"Content-Type", "Text/HTML"}}},
                    {"body", "{}"}});
  script.push_back(
      {{"method", "POST"}, {"path", "/v1/chat/completions"}, {"body", "\n <!doctype html><p>"}});
  script.push_back({{"method", "POST"}, {"path", "/v1/chat/completions"}, {"body", "not json"}});
  // Valid JSON without any text to read, which must be told apart from a reply that does not
  // parse.
  script.push_back(
      {{"method", "POST"}, {"path", "/v1/chat/completions"}, {"body", R"({"choices":[]})"}});
  ProviderPeer peer(temp.path(), script, {"127.0.0.1:0"});
  const auto openai = connection(peer, "OPENAI_CHAT_COMPLETIONS");
  // Must run through the statuses in the same order as the loop that built the script.
  for (int status : {401, 403, 404, 409, 422, 429, 400, 500})
    EXPECT_EQ(call(openai), text_status_error(status));
  EXPECT_EQ(call(openai), kHtmlResponse.text());
  EXPECT_EQ(call(openai), kHtmlResponse.text());
  EXPECT_EQ(call(openai), kInvalidJson.text());
  EXPECT_EQ(call(openai), "RESPONSE_SCHEMA_UNSUPPORTED：服务没有返回可读取的文本内容");
  // The script's twelve routes are used up by now. This call and the two after it fail on the
  // connection's own data: its protocol, its missing mapping and its base URL.
  EXPECT_EQ(call(connection(peer, "elevenlabs")), "PROTOCOL_MISMATCH：不支持此文本协议");
  // A user-described API takes the road of its mapping, which this connection lacks.
  EXPECT_EQ(call(connection(peer, "CUSTOM_HTTP_JSON")), "请配置HTTP请求与响应映射");
  TextConnection bad_base = openai;
  bad_base.base_url = "not a url";
  EXPECT_EQ(call(bad_base), kInvalidBaseUrl);
}

TEST_F(AiTextCall, streamed_replies_fail_on_status_type_truncation_drops_and_errors) {
  // Has no line end of its own, so each route decides whether the event is completed by a blank
  // line.
  const std::string event = R"(data: {"choices":[{"delta":{"content":"x"}}]})";
  // Starts from a valid event stream reply and lets `extra` add or replace members, so a case
  // names only what is special about it.
  const auto route = [](json::Value extra) {
    json::Value route = {{"method", "POST"},
                         {"path", "/v1/chat/completions"},
                         {"headers", {{"Content-Type", "text/event-stream"}}}};
    for (auto& [key, value] : extra.items())
      route[key] = value;
    return route;
  };
  const json::Value script = json::Value::array({
      route({{"status", 401}, {"body", "nope"}}),
      json::Value{{"method", "POST"},
                  {"path", "/v1/chat/completions"},
                  {"headers", {{"Content-Type", "TEXT/EVENT-STREAM"}}},
                  {"body", event + "\n\n"}},
      json::Value{{"method", "POST"}, {"path", "/v1/chat/completions"}, {"body", event + "\n\n"}},
      route({{"chunks", {event + "\n\n", event}}}),
      route({{"chunks", {event + "\n\n", event + "\n\n"}}, {"drop_after", 1}}),
      route({{"chunks",
              {event + "\n\n", R"(data: {"error":null})"
                               "\n\n"}}}),
      route({{"chunks", {"data: [DONE]\n\n"}}}),
      route({{"chunks",
              {"data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\r\n\r\n"
               "data: {\"choices\":[{\"delta\":{\"content\":\"b\"}}]}\n\n"}}}),
  });
  ProviderPeer peer(temp.path(), script, {"127.0.0.1:0"});
  const auto streaming = connection(peer, "OPENAI_CHAT_COMPLETIONS", "", "k-1", true);
  // The status is checked first: this reply has the right content type and still gives the status
  // error.
  EXPECT_EQ(call(streaming), stream_status_error(401));
  // Unlike the HTML check, the stream type is matched by case, so the upper-case spelling is
  // refused. A missing type is refused as well, even though both bodies hold a complete event.
  EXPECT_EQ(call(streaming), kNotAnEventStream.text());
  EXPECT_EQ(call(streaming), kNotAnEventStream.text());
  // The second event lacks its blank line. The text of the first is not returned as a partial
  // answer.
  EXPECT_EQ(call(streaming), kSseTruncated.text());
  // Here both events are complete, but the connection is dropped, which has a different text from
  // a stream that ends in mid-event.
  EXPECT_EQ(call(streaming), kStreamBroken.text());
  // The mere presence of "error" counts, even with a null value and after text has already
  // arrived.
  EXPECT_EQ(call(streaming), kSseUpstreamError.text());
  // A stream that holds only the end marker is a failure, not an empty answer.
  EXPECT_EQ(call(streaming), kSseNoText.text());
  // Both events arrive in one chunk, the first ended by CRLF and the second by LF, so the reader
  // has to split them itself.
  EXPECT_EQ(call(streaming), "ab");
}

TEST_F(AiTextCall, a_key_holding_a_line_break_connects_nowhere) {
  ProviderPeer peer(temp.path(), json::Value::array(), {"127.0.0.1:0"});
  // The break would end the Authorization header and start another. The second call tries a lone
  // line feed, another key header and the streaming road, and expects the same message.
  EXPECT_EQ(call(connection(peer, "OPENAI_CHAT_COMPLETIONS", "", "k\r\nX-Injected: 1")),
            "REQUEST_SCHEMA_REJECTED：无法构造AI请求");
  EXPECT_EQ(call(connection(peer, "anthropic", "", "k\n", true)),
            "REQUEST_SCHEMA_REJECTED：无法构造AI请求");
  // The messages alone would not prove that nothing was sent; the empty record does.
  EXPECT_TRUE(peer.records().empty());
}

} // namespace
} // namespace kavro::ai

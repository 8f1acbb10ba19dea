/*
 * Pins both directions of the non-streaming text calls: build_text_request turns a protocol id,
 * model, system text and user text into a path, an auth header name and a JSON body, and
 * extract_reply_text finds the answer in the parsed reply. text_auth_headers then turns a built
 * request and a key into the headers to send. build_chat_request is tested apart, since it takes a
 * preset and decides on a temperature. Ids and presets are matched by exact case throughout.
 */
#include "ai/transport/detail/text_protocol.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"

#include <gtest/gtest.h>

namespace kavro::ai {
namespace {

TEST(AiTextProtocol, builds_path_header_and_body_of_every_text_protocol) {
  struct Case {
    std::string protocol;
    std::string path;
    std::string auth_header;
    bool anthropic_version;
    std::string body;
  };
  const std::string chat =
      R"({"messages":[{"content":"","role":"system"},{"content":"u","role":"user"}],"model":"m"})";
  // Ids with the same body can still differ in path: GENERIC_OPENAI_COMPATIBLE has the v1 prefix,
  // while openai-compatible and ark do not. Gemini carries the model in the path and not in the
  // body. An empty system text is still sent in each protocol's own place for it.
  const Case cases[] = {
      {"OPENAI_CHAT_COMPLETIONS", "v1/chat/completions", "Authorization", false, chat},
      {"GENERIC_OPENAI_COMPATIBLE", "v1/chat/completions", "Authorization", false, chat},
      {"openai-compatible", "chat/completions", "Authorization", false, chat},
      {"ark", "chat/completions", "Authorization", false, chat},
      {"OPENAI_RESPONSES", "v1/responses", "Authorization", false,
       R"({"input":"u","instructions":"","model":"m"})"},
      {"ANTHROPIC_MESSAGES", "v1/messages", "x-api-key", true,
       R"({"max_tokens":4096,"messages":[{"content":"u","role":"user"}],"model":"m","system":""})"},
      {"GENERIC_ANTHROPIC_COMPATIBLE", "v1/messages", "x-api-key", true,
       R"({"max_tokens":4096,"messages":[{"content":"u","role":"user"}],"model":"m","system":""})"},
      {"anthropic", "v1/messages", "x-api-key", true,
       R"({"max_tokens":4096,"messages":[{"content":"u","role":"user"}],"model":"m","system":""})"},
      {"GEMINI_GENERATE_CONTENT", "v1beta/models/m:generateContent", "x-goog-api-key", false,
       R"({"contents":[{"parts":[{"text":"u"}],"role":"user"}],"systemInstruction":{"parts":[{"text":""}]}})"},
      {"GENERIC_GEMINI_COMPATIBLE", "v1beta/models/m:generateContent", "x-goog-api-key", false,
       R"({"contents":[{"parts":[{"text":"u"}],"role":"user"}],"systemInstruction":{"parts":[{"text":""}]}})"},
      {"gemini", "v1beta/models/m:generateContent", "x-goog-api-key", false,
       R"({"contents":[{"parts":[{"text":"u"}],"role":"user"}],"systemInstruction":{"parts":[{"text":""}]}})"},
      {"OLLAMA_NATIVE", "api/chat", "Authorization", false,
       R"({"messages":[{"content":"","role":"system"},{"content":"u","role":"user"}],"model":"m","stream":false})"},
      {"DASHSCOPE_NATIVE", "api/v1/services/aigc/text-generation/generation", "Authorization",
       false,
       R"({"input":{"messages":[{"content":"","role":"system"},{"content":"u","role":"user"}]},"model":"m","parameters":{"result_format":"message"}})"},
  };
  for (const Case& c : cases) {
    const auto request = build_text_request(c.protocol, "m", "", "u");
    ASSERT_TRUE(request) << c.protocol;
    EXPECT_EQ(request->path, c.path) << c.protocol;
    EXPECT_EQ(request->auth_header, c.auth_header) << c.protocol;
    EXPECT_EQ(request->api_version.has_value(), c.anthropic_version) << c.protocol;
    // The writer sorts the keys, so the expected bodies are in alphabetical order and do not
    // depend on the order in which the builder adds members.
    EXPECT_EQ(json::write_compact_sorted(request->body), c.body) << c.protocol;
  }
}

TEST(AiTextProtocol, refuses_other_protocols_and_unsafe_gemini_models) {
  // The lower-case spelling of a known id is refused, and so is a streaming id, because there is
  // no fallback to the chat shape here as there is for stream deltas.
  for (const char* protocol :
       {"openai_chat_completions", "GEMINI_STREAM_GENERATE_CONTENT", "CUSTOM_HTTP_JSON", ""}) {
    EXPECT_EQ(build_text_request(protocol, "m", "s", "u").error().message,
              kNotATextProtocol.text());
  }
  // The Gemini model becomes part of the URL path, where a slash, question mark, hash or double
  // dot would change which address is called. Single dots are ordinary in model names and pass.
  for (const char* model : {"a/b", "a?b", "a#b", "a..b"})
    EXPECT_EQ(build_text_request("gemini", model, "s", "u").error().message, kUnsafeModelId.text());
  EXPECT_EQ(build_text_request("gemini", "gemini-2.5.pro-1", "s", "u")->path,
            "v1beta/models/gemini-2.5.pro-1:generateContent");
  // An empty model is not refused; it just leaves a gap in the path.
  EXPECT_EQ(build_text_request("gemini", "", "s", "u")->path, "v1beta/models/:generateContent");
  // The same kind of name is accepted here because this protocol puts the model in the JSON body,
  // where it cannot alter the path.
  EXPECT_TRUE(build_text_request("OPENAI_RESPONSES", "a/../b", "s", "u"));
}

TEST(AiTextProtocol, extracts_reply_text_by_protocol) {
  const std::string none = kNoReadableText.text();
  struct Case {
    std::string protocol;
    std::string reply;
    std::string expected;
  };
  // Text is returned untrimmed, yet a reply of whitespace alone counts as unreadable. For
  // OPENAI_RESPONSES a string output_text wins; otherwise the output_text parts of all items are
  // joined, b and c giving bc, and refusals are left out. Gemini joins every part that has text,
  // those marked as thought included. For DASHSCOPE_NATIVE output.text serves only when choices is
  // absent: a choice with null content gives the error, not t.
  const Case cases[] = {
      {"ark", R"({"choices":[{"message":{"content":"  hi"}}]})", "  hi"},
      {"ark", R"({"choices":[{"message":{"content":[{"text":"hi"}]}}]})", none},
      {"OPENAI_CHAT_COMPLETIONS", R"({"choices":[{"message":{"content":" \n "}}]})", none},
      {"OPENAI_RESPONSES",
       R"({"output_text":"a","output":[{"content":[{"type":"output_text","text":"b"}]}]})", "a"},
      {"OPENAI_RESPONSES",
       R"({"output_text":5,"output":[{"content":[{"type":"output_text","text":"b"},{"type":"refusal","text":"x"}]},{"type":"reasoning"},{"content":[{"type":"output_text","text":"c"}]}]})",
       "bc"},
      {"OPENAI_RESPONSES", R"({"output":{}})", none},
      {"anthropic",
       R"({"content":[{"type":"text","text":"a"},{"type":"tool_use","text":"x"},{"type":"text","text":"b"}]})",
       "ab"},
      {"gemini",
       R"({"candidates":[{"content":{"parts":[{"text":"a","thought":true},{"inline":1},{"text":"b"}]}}]})",
       "ab"},
      {"OLLAMA_NATIVE", R"({"message":{"content":"o"}})", "o"},
      {"DASHSCOPE_NATIVE", R"({"output":{"choices":[{"message":{"content":"d"}}],"text":"t"}})",
       "d"},
      {"DASHSCOPE_NATIVE", R"({"output":{"text":"t"}})", "t"},
      {"DASHSCOPE_NATIVE", R"({"output":{"choices":[{"message":{"content":null}}],"text":"t"}})",
       none},
      {"CUSTOM_HTTP_JSON", R"({"text":"t"})", none},
  };
  for (const Case& c : cases) {
    // The parse result is dereferenced unchecked, so each reply in the table must be valid JSON.
    const auto text = extract_reply_text(c.protocol, *json::parse(c.reply));
    EXPECT_EQ(text ? *text : text.error().message, c.expected) << c.protocol << " " << c.reply;
  }
}

TEST(AiTextProtocol, chat_body_has_temperature_except_for_known_presets) {
  EXPECT_EQ(
      json::write_compact_sorted(build_chat_request(std::nullopt, "m", "s", "u")),
      R"({"messages":[{"content":"s","role":"system"},{"content":"u","role":"user"}],"model":"m","temperature":0.7})");
  // The listed presets leave the temperature out. OpenAI with capitals is not the preset openai,
  // so it is treated as unknown and keeps the 0.7.
  for (const char* preset : {"deepseek", "doubao", "openai", "kimi"})
    EXPECT_FALSE(build_chat_request(std::string(preset), "m", "s", "u").contains("temperature"));
  EXPECT_TRUE(build_chat_request(std::string("OpenAI"), "m", "s", "u").contains("temperature"));
}

TEST(AiTextProtocol, key_header_is_bearer_for_authorization_and_absent_for_an_empty_key) {
  // Both ids are accepted in the first test, which is what makes it sound to dereference the
  // results without a check.
  const auto chat = *build_text_request("ark", "m", "s", "u");
  const auto anthropic = *build_text_request("anthropic", "m", "s", "u");
  // The size is asserted first because indexing an empty list would be undefined.
  ASSERT_EQ(text_auth_headers(chat, "k").size(), 1u);
  EXPECT_EQ(text_auth_headers(chat, "k")[0].value, "Bearer k");
  EXPECT_TRUE(text_auth_headers(chat, "").empty());
  // Outside the Authorization header the key goes in bare, with no Bearer prefix, and the version
  // header follows it.
  const auto headers = text_auth_headers(anthropic, "k");
  ASSERT_EQ(headers.size(), 2u);
  EXPECT_EQ(headers[0].name, "x-api-key");
  EXPECT_EQ(headers[0].value, "k");
  EXPECT_EQ(headers[1].name, "anthropic-version");
  EXPECT_EQ(headers[1].value, "2023-06-01");
}

} // namespace
} // namespace kavro::ai

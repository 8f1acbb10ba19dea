// Text generation through ai_chat and the copy review through copy_check_ai, against the
// provider peer: the checks that come before any request, and each of the three roads once.
#include "ai/media/text_generation.hpp"
#include "ai/studio/provider_resolution.hpp"
#include "ai/transport/detail/text_protocol.hpp"
#include "copycheck/copy_review.hpp"
#include "tests/ai/studio/net/service_net_fixture.hpp"

#include <gtest/gtest.h>
#include <string>

namespace kavro::ai {
namespace {

using testing::ProviderPeer;

// The blanks around the word are deliberate: a road that trimmed the text would answer something
// else than " answer ".
constexpr const char* kOpenAiReply = R"({"choices":[{"message":{"content":" answer "}}]})";

// The route repeats, so one entry serves every call of a test, and the number of records alone
// tells how many were sent.
json::Value chat_route(std::string path = "/chat/completions") {
  return {{"method", "POST"}, {"path", std::move(path)}, {"body", kOpenAiReply}, {"repeat", true}};
}

// Goes through the registered command and not the functions behind it, so argument reading and
// error texts are covered too.
class AiTextGeneration : public testing::AiServiceNetFixture {
protected:
  // A failed call comes back as its error text, so tests compare answers and refusals in the same
  // way.
  std::string chat(const std::string& provider, const std::string& system,
                   const std::string& prompt) {
    return text_of("ai_chat", {{"providerId", provider}, {"system", system}, {"prompt", prompt}});
  }

  // The system and user contents of a recorded chat request.
  static std::pair<std::string, std::string> messages_of(const json::Value& record) {
    // Expects a recorded chat body with at least two messages, the system message first. The parse
    // result is used unchecked, so call this only for requests known to hold JSON.
    auto body = json::parse(ProviderPeer::body_of(record));
    const json::Value& messages = (*body)["messages"];
    return {messages[0]["content"].get<std::string>(), messages[1]["content"].get<std::string>()};
  }
};

TEST_F(AiTextGeneration, lengths_blank_prompts_and_the_capability_are_checked_before_sending) {
  ProviderPeer peer(temp.path(), json::Value::array({chat_route()}), {"127.0.0.1:0"});
  const ProviderProfile text = store_connection(peer, "openai-compatible");
  // `sent` says whether the case may reach the provider, and with that which answer is expected.
  struct Case {
    const char* name;
    std::string system;
    std::string prompt;
    bool sent;
  };
  // Three bytes each give 16002, just over the limit, while a count of characters would let the
  // text pass easily.
  std::string chinese;
  for (int i = 0; i < 5334; ++i)
    chinese += "字";
  // Each limit is tested at its last allowed byte and one beyond. Empty text is treated
  // differently in the two fields: a system text may be missing, a prompt may not, and blanks
  // alone count as empty.
  const Case cases[] = {
      {"system of 16000 bytes", std::string(16000, 's'), "p", true},
      {"system of 16001 bytes", std::string(16001, 's'), "p", false},
      {"5334 Chinese characters are 16002 bytes", chinese, "p", false},
      {"empty system", "", "p", true},
      {"blank prompt", "s", " \n\t\r ", false},
      {"empty prompt", "s", "", false},
      {"prompt of 64000 bytes", "s", std::string(64000, 'p'), true},
      {"prompt of 64001 bytes", "s", std::string(64001, 'p'), false},
  };
  std::size_t sent = 0;
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    const std::string answer = chat(text.id, each.system, each.prompt);
    EXPECT_EQ(answer, each.sent ? " answer " : std::string(kTextArgumentsInvalid));
    sent += each.sent ? 1 : 0;
    // Checked after each case and not once at the end, so a refused text that was sent after all
    // is traced to its own case.
    EXPECT_EQ(peer.records().size(), sent);
  }

  // A copy under a new id, so the first connection stays stored. It keeps the other settings of
  // the text connection; the missing text capability alone must stop the call.
  ProviderProfile image_only = text;
  image_only.id = Uuid::new_v4().to_string();
  image_only.capabilities = {"image"};
  image_only.image_model = "gpt-image-1";
  ASSERT_TRUE(save_provider_profile(image_only, "sk-canary-7f3a", environment));
  EXPECT_EQ(chat(image_only.id, "s", "p"), kNoTextCapability);
  EXPECT_EQ(chat(Uuid::new_v4().to_string(), "s", "p"), kConnectionNotConfigured);
  // Neither of the two refusals above added a request.
  EXPECT_EQ(peer.records().size(), sent);
}

TEST_F(AiTextGeneration, each_road_answers_the_reply_text_as_sent) {
  // The text is split across two events, " an" and "swer ", and must be joined without a separator
  // and without trimming. The [DONE] line ends the stream and is not part of the answer.
  const std::string events = "data: {\"choices\":[{\"delta\":{\"content\":\" an\"}}]}\n\n"
                             "data: {\"choices\":[{\"delta\":{\"content\":\"swer \"}}]}\n\n"
                             "data: [DONE]\n\n";
  // The first two routes share an address and are handed out in order, so the plain call has to
  // come before the streamed one.
  ProviderPeer peer(
      temp.path(),
      json::Value::array(
          {json::Value{{"method", "POST"}, {"path", "/chat/completions"}, {"body", kOpenAiReply}},
           json::Value{{"method", "POST"},
                       {"path", "/chat/completions"},
                       {"headers", {{"Content-Type", "text/event-stream"}}},
                       {"body", events}},
           json::Value{
               {"method", "POST"}, {"path", "/chat"}, {"body", R"({"out":{"text":" mapped "}})"}}}),
      {"127.0.0.1:0"});
  const ProviderProfile plain = store_connection(peer, "openai-compatible");
  const ProviderProfile streamed =
      store_connection(peer, "openai-compatible", "sk-canary-7f3a", {{"streaming", true}});
  // The reply text is found by the path /out/text. Streaming is switched on here as well, to show
  // that a mapped connection ignores it.
  const ProviderProfile mapped =
      store_connection(peer, "CUSTOM_HTTP_JSON", "sk-canary-7f3a",
                       {{"streaming", true},
                        {"genericHttp",
                         {{"method", "POST"},
                          {"endpoint", "/chat"},
                          {"auth", "bearer"},
                          {"body", {{"model", "${MODEL}"}, {"prompt", "${PROMPT}"}}},
                          {"textPath", "/out/text"}}}});

  EXPECT_EQ(chat(plain.id, "sys", "hello"), " answer ");
  EXPECT_EQ(chat(streamed.id, "sys", "hello"), " answer ");
  EXPECT_EQ(chat(mapped.id, "sys", "hello"), " mapped ");

  const auto records = peer.records();
  ASSERT_EQ(records.size(), 3u);
  auto one_shot = json::parse(ProviderPeer::body_of(records[0]));
  // The plain request carries a temperature, the streamed one below must not have the field at
  // all.
  EXPECT_EQ((*one_shot)["temperature"], 0.7);
  EXPECT_EQ(header_of(records[0], "Authorization"), "Bearer sk-canary-7f3a");
  auto stream = json::parse(ProviderPeer::body_of(records[1]));
  EXPECT_EQ((*stream)["stream"], true);
  EXPECT_FALSE(stream->contains("temperature"));
  EXPECT_EQ(header_of(records[1], "Accept"), "text/event-stream");
  // The mapped call is one plain request, whatever the metadata says about streaming.
  EXPECT_EQ(ProviderPeer::body_of(records[2]), R"({"model":"m1","prompt":"hello"})");
  EXPECT_NE(header_of(records[2], "Accept"), "text/event-stream");
}

// Replies whose fields have another shape than the protocol's are no text, whichever step of the
// path meets the wrong kind; the call answers and leaves the provider alone.
TEST_F(AiTextGeneration, a_reply_of_the_wrong_shape_is_answered_as_holding_no_readable_text) {
  struct Case {
    const char* protocol;
    const char* path;
    const char* body;
  };
  // Each body holds an array, object or string where the protocol has another kind, at different
  // depths. An object with the key "0" must not pass for an array with a first element, and a lone
  // content object is refused although it has a text inside.
  const Case cases[] = {
      {"openai-compatible", "/chat/completions", "[]"},
      {"openai-compatible", "/chat/completions", R"({"choices":"x"})"},
      {"openai-compatible", "/chat/completions", R"({"choices":[{"message":["content"]}]})"},
      {"OPENAI_CHAT_COMPLETIONS", "/v1/chat/completions", R"({"choices":{"0":[]}})"},
      {"OLLAMA_NATIVE", "/api/chat", R"({"message":[{"content":"x"}]})"},
      {"GEMINI_GENERATE_CONTENT", "/v1beta/models/m1:generateContent",
       R"({"candidates":[[{"content":{"parts":[{"text":"x"}]}}]]})"},
      {"DASHSCOPE_NATIVE", "/api/v1/services/aigc/text-generation/generation",
       R"({"output":[{"choices":[]}]})"},
      {"OPENAI_RESPONSES", "/v1/responses", R"({"output":"x"})"},
      {"ANTHROPIC_MESSAGES", "/v1/messages", R"({"content":{"type":"text","text":"x"}})"},
  };
  // The routes come from the same table as the calls, so each protocol must also ask at its own
  // address to get its reply.
  json::Value routes = json::Value::array();
  for (const Case& c : cases)
    routes.push_back({{"method", "POST"}, {"path", c.path}, {"body", c.body}});
  ProviderPeer peer(temp.path(), routes, {"127.0.0.1:0"});
  std::size_t asked = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.protocol) + " " + c.body);
    const ProviderProfile connection = store_connection(peer, c.protocol);
    EXPECT_EQ(chat(connection.id, "sys", "hello"), kNoReadableText.text());
    // Exactly one more request per case: an unreadable reply does not lead to another attempt.
    EXPECT_EQ(peer.records().size(), ++asked);
  }
  // The copy review reads its answer the same way.
  ProviderPeer review_peer(
      temp.path(),
      json::Value::array({json::Value{{"method", "POST"},
                                      {"path", "/chat/completions"},
                                      {"body", R"({"choices":[{"message":[]}]})"}}}),
      {"127.0.0.1:0"});
  const ProviderProfile review = store_connection(review_peer, "openai-compatible");
  // Consent, text and platforms are all valid here, so the reply is the only thing that can fail.
  EXPECT_EQ(text_of("copy_check_ai", {{"providerId", review.id},
                                      {"text", "copy"},
                                      {"platforms", std::vector<std::string>{"douyin"}},
                                      {"rewrite", false},
                                      {"consent", true}}),
            kNoReadableText.text());
}

// Builds on the text fixture for its message reader; the tests of that fixture are not run again
// for this class.
class AiCopyReview : public AiTextGeneration {
protected:
  // Takes all arguments without defaults, so that each call below shows which one is at fault.
  std::string review(const std::string& provider, const std::string& text,
                     const std::vector<std::string>& platforms, bool rewrite, bool consent) {
    return text_of("copy_check_ai", {{"providerId", provider},
                                     {"text", text},
                                     {"platforms", platforms},
                                     {"rewrite", rewrite},
                                     {"consent", consent}});
  }
};

TEST_F(AiCopyReview, consent_comes_first_then_the_copy_and_its_platforms) {
  ProviderPeer peer(temp.path(), json::Value::array({chat_route()}), {"127.0.0.1:0"});
  const ProviderProfile text = store_connection(peer, "openai-compatible");
  const std::vector<std::string> one = {"douyin"};
  // Text and platforms are invalid here too, so this answer shows that consent is looked at before
  // them.
  EXPECT_EQ(review(text.id, "", {}, false, false), copycheck::kConsentMissing);
  EXPECT_EQ(review(text.id, " \n ", one, false, true), copycheck::kReviewInputInvalid);
  EXPECT_EQ(review(text.id, std::string(48001, 'c'), one, false, true),
            copycheck::kReviewInputInvalid);
  EXPECT_EQ(review(text.id, "copy", {}, false, true), copycheck::kReviewInputInvalid);
  // 41 is one more than allowed; the counterpart with 40 is below.
  EXPECT_EQ(review(text.id, "copy", std::vector<std::string>(41, "x"), false, true),
            copycheck::kReviewInputInvalid);
  EXPECT_TRUE(peer.records().empty());

  // Forty platforms pass, whatever they hold; so does a copy of 48000 bytes.
  EXPECT_EQ(review(text.id, "copy", std::vector<std::string>(40, ""), false, true), " answer ");
  EXPECT_EQ(review(text.id, std::string(48000, 'c'), one, true, true), " answer ");
  // Escaping grows 48000 quotes past the prompt limit of text generation.
  EXPECT_EQ(review(text.id, std::string(48000, '"'), one, true, true), kTextArgumentsInvalid);
  // The two accepted reviews account for both requests.
  EXPECT_EQ(peer.records().size(), 2u);
}

TEST_F(AiCopyReview, each_mode_sends_its_instructions_and_the_copy_as_json) {
  ProviderPeer peer(temp.path(), json::Value::array({chat_route()}), {"127.0.0.1:0"});
  const ProviderProfile text = store_connection(peer, "openai-compatible");
  // The line break and the quotes are there to be escaped; pasted into the prompt as they are,
  // they would break its JSON.
  EXPECT_EQ(review(text.id, "新品\n\"限时\"", {"douyin", "xhs"}, false, true), " answer ");
  EXPECT_EQ(review(text.id, "copy", {"douyin"}, true, true), " answer ");

  const auto records = peer.records();
  ASSERT_EQ(records.size(), 2u);
  const auto [issue_system, issue_prompt] = messages_of(records[0]);
  EXPECT_EQ(issue_system, copycheck::kIssueReviewSystem);
  // The comparison above follows the constant wherever it goes. The fixed size makes an accidental
  // edit of the instructions fail as well.
  EXPECT_EQ(issue_system.size(), 485u);
  // This is the prompt after the request body has been parsed once. The escapes still visible in
  // it belong to the prompt's own JSON, so the model receives the copy as a quoted value.
  EXPECT_EQ(issue_prompt, R"({"platforms":["douyin","xhs"],"text":"新品\n\"限时\""})");
  const auto [rewrite_system, rewrite_prompt] = messages_of(records[1]);
  // The rewrite flag changes the instructions only; the prompt keeps the same two fields.
  EXPECT_EQ(rewrite_system, copycheck::kRewriteReviewSystem);
  EXPECT_EQ(rewrite_system.size(), 348u);
  EXPECT_EQ(rewrite_prompt, R"({"platforms":["douyin"],"text":"copy"})");
}

} // namespace
} // namespace kavro::ai

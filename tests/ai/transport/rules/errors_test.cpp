/*
 * Pins the texts and classes of AI errors and how a reply body is judged before it is used as
 * JSON. Tables pair HTTP statuses with messages, and a content type and body with a web page
 * error, a bad JSON error or the parsed value.
 */
#include "ai/transport/detail/errors.hpp"
#include "core/json/writer.hpp"

#include <gtest/gtest.h>

namespace kavro::ai {
namespace {

TEST(AiErrorClasses, render_class_fullwidth_colon_and_sentence) {
  const std::string text = AiMessage{AiErrorCode::timeout, "AI请求超时"}.text();
  // The literal is split because a hex escape runs on over hex digits: unbroken, the A of AI would
  // join \x9A.
  EXPECT_EQ(text, "TIMEOUT\xEF\xBC\x9A"
                  "AI请求超时");
  EXPECT_EQ(ai_error_class(text), AiErrorCode::timeout);
  EXPECT_EQ(ai_error_class("模板超过限制"), std::nullopt);
  EXPECT_EQ(ai_error_class(kHtmlResponse.text()), AiErrorCode::html_response);
}

TEST(AiErrorClasses, status_classes_of_text_and_stream_calls) {
  struct Case {
    int status;
    std::string expected;
  };
  const Case cases[] = {
      {401, "AUTH_FAILED：AI服务返回HTTP 401"},
      {403, "PERMISSION_DENIED：AI服务返回HTTP 403"},
      {404, "ENDPOINT_NOT_FOUND：AI服务返回HTTP 404"},
      {409, "REQUEST_SCHEMA_REJECTED：AI服务返回HTTP 409"},
      {422, "REQUEST_SCHEMA_REJECTED：AI服务返回HTTP 422"},
      {429, "RATE_LIMITED：AI服务返回HTTP 429"},
      {400, "UPSTREAM_ERROR：AI服务返回HTTP 400"},
      {408, "UPSTREAM_ERROR：AI服务返回HTTP 408"},
      {503, "UPSTREAM_ERROR：AI服务返回HTTP 503"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(text_status_error(c.status), c.expected);
  // A text call turns 401 into AUTH_FAILED; a stream call keeps the general class.
  EXPECT_EQ(stream_status_error(401), "UPSTREAM_ERROR：流式AI服务返回HTTP 401");
}

TEST(AiReplyBody, refuses_web_pages_before_parsing_json) {
  const std::string html = kHtmlResponse.text();
  const std::string invalid = kInvalidJson.text();
  struct Case {
    std::string content_type;
    std::string body;
    std::string expected;
  };
  // Only the start of a body is searched for a page: a tag after 500 blanks is found, one after
  // 600 is not. Ideographic and no-break spaces count as blanks, a byte order mark does not. HTMLX
  // still matches as a tag, but DOCTYPE needs a blank before HTML.
  const Case cases[] = {
      {"Text/HTML; charset=utf-8", R"({"a":1})", html},
      {"application/json", "\n\n  <!DOCTYPE HTML><html></html>", html},
      {"application/json", "<!DOCTYPEHTML><html></html>", invalid},
      {"", std::string(600, ' ') + "<html>", invalid},
      {"", std::string(500, ' ') + "<html>", html},
      {"", "\xEF\xBB\xBF<html>", invalid},
      {"", "\u3000\u00A0<HTMLX whatever", html},
      {"", "", invalid},
      {"", "[1] x", invalid},
      {"", " \n{\"b\":2,\"a\":1}\n ", R"({"a":1,"b":2})"},
  };
  for (const Case& c : cases) {
    const auto result = parse_ai_json_body(c.content_type, c.body);
    // Writing with sorted keys makes the expected text independent of the order in the body.
    EXPECT_EQ(result ? json::write_compact_sorted(*result) : result.error().message, c.expected)
        << c.content_type << " / " << c.body.substr(0, 40);
  }
}

} // namespace
} // namespace kavro::ai

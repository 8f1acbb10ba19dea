/*
 * Checks where apply_task_auth puts a key on a prepared task request: in a header, in the query or
 * in a configured template. Each table row pairs an adapter, a key and an optional mapping with
 * the full text that authorised() renders, which is the URL followed by the headers in order.
 * Comparing that whole text also catches a stray header, a changed URL or a different header
 * order.
 */
#include "ai/transport/task_auth.hpp"

#include <gtest/gtest.h>
#include <string>

namespace kavro::ai {
namespace {

// Sets the auth style alone, so the rows built with it also pin the default names: x-api-key for
// the header style and key for the query style.
GenericVideoConfig task_mapping(std::string auth) {
  GenericVideoConfig config;
  config.auth = std::move(auth);
  return config;
}

// The URL and the headers as "name: value" lines.
std::string authorised(const TaskAuth& auth, std::string_view url = "https://task.test/v1/jobs") {
  auto request = PreparedRequest::make("POST", *url::Url::parse(url), {{"Accept", "a"}});
  auto out = apply_task_auth(auth, request);
  // Validity is checked before the URL and headers are read, and a refusal becomes plain text so
  // that a row can expect it like any other outcome.
  if (!out.valid())
    return "not valid";
  std::string shown = out.url().href();
  for (const http::Header& header : out.headers())
    shown += "\n" + header.name + ": " + header.value;
  return shown;
}

TEST(AiTaskAuth, styles_by_adapter_and_mapping) {
  auto with = [](std::string auth, auto change) {
    GenericVideoConfig config = task_mapping(std::move(auth));
    change(config);
    return config;
  };
  auto same = [](GenericVideoConfig&) {};
  const std::string base = "https://task.test/v1/jobs\nAccept: a";
  struct AuthCase {
    TaskAuth auth;
    std::string url;
    std::string outcome;
  };
  // Styles match by exact case, so Basic falls back to Bearer just as a missing mapping does. The
  // basic style encodes the whole key, extra colons included. An empty key still sends its header.
  // The google-veo and runway-video adapters keep their own style whatever the mapping says, and a
  // bare question mark at the end of the URL is dropped.
  const AuthCase cases[] = {
      {{"generic-video", "k1", task_mapping("bearer")}, "", base + "\nAuthorization: Bearer k1"},
      {{"generic-video", "user:pa:ss", task_mapping("basic")},
       "",
       base + "\nAuthorization: Basic dXNlcjpwYTpzcw=="},
      {{"generic-video", "k1", task_mapping("key")}, "", base + "\nAuthorization: Key k1"},
      {{"generic-video", "k1", task_mapping("header")}, "", base + "\nx-api-key: k1"},
      {{"generic-video", "k1",
        with("header",
             [](GenericVideoConfig& c) {
               // The prefix is joined to the key with nothing between them, so the space must be
               // part of the prefix: "Token " and k1 give "Token k1".
               c.auth_header = "X-Token";
               c.auth_prefix = "Token ";
             })},
       "",
       base + "\nX-Token: Token k1"},
      {{"generic-video", "k 1&=", task_mapping("query")},
       "https://task.test/v1/jobs?a=1",
       "https://task.test/v1/jobs?a=1&key=k+1%26%3D\nAccept: a"},
      {{"generic-video", "k1",
        with("query", [](GenericVideoConfig& c) { c.auth_header = "token"; })},
       "",
       "https://task.test/v1/jobs?token=k1\nAccept: a"},
      {{"generic-video", "k1", task_mapping("x-goog-api-key")}, "", base + "\nx-goog-api-key: k1"},
      {{"generic-video", "k1", task_mapping("x-api-key")}, "", base + "\nx-api-key: k1"},
      {{"generic-video", "k1", task_mapping("Basic")}, "", base + "\nAuthorization: Bearer k1"},
      {{"generic-video", "k1", std::nullopt}, "", base + "\nAuthorization: Bearer k1"},
      {{"generic-video", "", task_mapping("bearer")}, "", base + "\nAuthorization: Bearer "},
      {{"generic-video", "k1",
        with("none",
             [](GenericVideoConfig& c) {
               // With the none style the key travels only where a placeholder names it.
               c.headers = {{"x-api-key", "${API_KEY}"}};
             })},
       "",
       base + "\nx-api-key: k1"},
      {{"google-veo", "k1",
        with("bearer",
             [](GenericVideoConfig& c) {
               // Every placeholder in a value is replaced, so two in a row give k1k1. Configured
               // headers follow the adapter's own auth header.
               c.headers = {{"X-Extra", "Key ${API_KEY}"}};
               c.query = {{"sig", "${API_KEY}${API_KEY}"}};
             })},
       "",
       "https://task.test/v1/jobs?sig=k1k1\nAccept: a\nx-goog-api-key: k1\nX-Extra: Key k1"},
      {{"wan-video", "k1", std::nullopt},
       "",
       base + "\nAuthorization: Bearer k1\nX-DashScope-Async: enable"},
      {{"runway-video", "k1", with("query", same)},
       "",
       base + "\nAuthorization: Bearer k1\nX-Runway-Version: 2024-11-06"},
      {{"ark-video", "k1", std::nullopt},
       "https://task.test/v1/jobs?",
       base + "\nAuthorization: Bearer k1"},
      // A key the request cannot carry leaves it refused.
      {{"ark-video", "k1\r\nX-Injected: 1", std::nullopt}, "", "not valid"},
  };
  for (const auto& [auth, url, outcome] : cases) {
    // An empty url in a row stands for the default URL of authorised(), which is also the one that
    // base begins with.
    EXPECT_EQ(url.empty() ? authorised(auth) : authorised(auth, url), outcome)
        << auth.adapter_id << " " << (auth.config ? auth.config->auth : "-");
  }
}

} // namespace
} // namespace kavro::ai

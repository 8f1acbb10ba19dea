/*
 * Checks which redirects a provider request or a media fetch follows, which end in an error, and
 * how reply size limits apply. Each test scripts a local peer, sends through send() or media(),
 * and compares one string holding either the status and body or the error text. The peer's records
 * then prove which hops were really requested, which the string alone cannot show. Resolver,
 * timeouts and reply limit are shared fixture state, so a test that changes them does so before it
 * sends.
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

constexpr NetworkPermissions kLocalOnly{.allow_local_ai = true};

class AiRedirects : public async::testing::AsyncTest {
protected:
  AiRedirects() {
    // The settings keep a pointer to the fixture's resolver, which is declared before them and so
    // outlives them.
    settings.resolver = &resolver;
    settings.connect_timeout = kavro::testing::kGenerousLimit;
    settings.total_timeout = kavro::testing::kGenerousLimit;
  }

  std::string base(const ProviderPeer& peer) const { return "http://127.0.0.1:" + peer.port(); }

  // Reads `limit` at the time of the call, so a test can lower it first.
  std::string outcome(asio::awaitable<Result<http::Response>> sending) {
    return run(testing::reply_text(std::move(sending), limit));
  }

  std::string send(std::string method, const std::string& target, http::RequestBody body = {},
                   http::Headers headers = {{"X-Key", "k"}}) {
    return outcome(
        send_ai_request(PreparedRequest::make(std::move(method), *url::Url::parse(target),
                                              std::move(headers), std::move(body)),
                        kLocalOnly, settings));
  }

  std::string media(const std::string& target, NetworkPermissions permissions = kLocalOnly) {
    return outcome(fetch_ai_media(*url::Url::parse(target), permissions, settings));
  }

  static json::Value redirect(std::string method, std::string path, int status,
                              std::string location) {
    return {{"method", method},
            {"path", path},
            {"status", status},
            {"headers", {{"Location", location}}}};
  }
  static json::Value reply(std::string method, std::string path, std::string body) {
    return {{"method", method}, {"path", path}, {"body", body}};
  }
  // Lists the requests in the order they were recorded, as "GET /a". A hop that was refused before
  // sending is missing from the list.
  static std::vector<std::string> targets(const ProviderPeer& peer) {
    std::vector<std::string> out;
    for (const json::Value& record : peer.records())
      out.push_back(record["method"].get<std::string>() + " " +
                    record["target"].get<std::string>());
    return out;
  }

  kavro::testing::TempFolder temp;
  kavro::testing::ScriptedResolver resolver;
  TransportSettings settings;
  std::uint64_t limit = kTextReplyLimit;
};

TEST_F(AiRedirects, post_follows_only_307_and_308_and_resends_it_whole) {
  // Following these could turn the POST into a GET. The call ends instead, and the single record
  // shows that "/b" was never asked. Each status gets its own peer, so the records start empty.
  for (int status : {301, 302, 303}) {
    ProviderPeer peer(
        temp.path(),
        json::Value::array({redirect("POST", "/a", status, "/b"), reply("POST", "/b", "moved")}),
        {"127.0.0.1:0"});
    EXPECT_EQ(send("POST", base(peer) + "/a", std::string("{}")), kMethodChangingRedirect.text());
    EXPECT_EQ(targets(peer), (std::vector<std::string>{"POST /a"}));
  }
  // These two keep the method, so the request goes out again with the same body and the same
  // headers, X-Key included. The query of the Location must survive into the second target.
  for (int status : {307, 308}) {
    ProviderPeer peer(temp.path(),
                      json::Value::array(
                          {redirect("POST", "/a", status, "/b?x=1"), reply("POST", "/b", "moved")}),
                      {"127.0.0.1:0"});
    EXPECT_EQ(send("POST", base(peer) + "/a", std::string("{\"p\":1}")), "200 moved");
    const auto records = peer.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1]["target"], "/b?x=1");
    EXPECT_EQ(ProviderPeer::body_of(records[1]), "{\"p\":1}");
    EXPECT_EQ(records[1]["headers"], records[0]["headers"]);
  }
}

TEST_F(AiRedirects, get_follows_inside_its_origin_only) {
  // Started first because its port is written into the other peer's script.
  ProviderPeer other(temp.path(), json::Value::array({reply("GET", "/x", "other")}),
                     {"127.0.0.1:0"});
  ProviderPeer peer(
      temp.path(),
      json::Value::array(
          {redirect("GET", "/a", 302, "/b"), reply("GET", "/b", "same"),
           redirect("GET", "/port", 302, base(other) + "/x"),
           redirect("GET", "/scheme", 302, "https://127.0.0.1:" + other.port() + "/x")}),
      {"127.0.0.1:0"});
  // An origin is scheme, host and port together. "/port" keeps scheme and host and changes only
  // the port, which is enough for a refusal; "/scheme" moves to https as well.
  EXPECT_EQ(send("GET", base(peer) + "/a"), "200 same");
  EXPECT_EQ(send("GET", base(peer) + "/port"), kCrossOriginRedirect.text());
  EXPECT_EQ(send("GET", base(peer) + "/scheme"), kCrossOriginRedirect.text());
  // The refusal must come before a request is sent, so no key header can reach the other origin.
  EXPECT_TRUE(other.records().empty());
}

TEST_F(AiRedirects, loops_counts_and_bad_locations_end_the_call) {
  ProviderPeer peer(
      temp.path(),
      json::Value::array({redirect("GET", "/self", 302, "/self"), redirect("GET", "/a", 302, "/b"),
                          redirect("GET", "/b", 302, "/a"), redirect("GET", "/1", 301, "/2"),
                          redirect("GET", "/2", 302, "/3"), redirect("GET", "/3", 307, "/4"),
                          redirect("GET", "/4", 308, "/5"), reply("GET", "/5", "never"),
                          json::Value{{"path", "/304"}, {"status", 304}},
                          redirect("GET", "/raw", 302, "/\xC3\xA9"),
                          redirect("GET", "/bad", 302, "http://[::1"),
                          json::Value{{"path", "/404"}, {"status", 404}, {"body", "nope"}},
                          json::Value{{"path", "/500"}, {"status", 500}, {"body", "err"}}}),
      {"127.0.0.1:0"});
  // A loop is found when a target comes up again, before it is requested a second time: "/self"
  // leaves one record, and "/a" to "/b" to "/a" leaves two.
  EXPECT_EQ(send("GET", base(peer) + "/self"), kRedirectLoop.text());
  EXPECT_EQ(send("GET", base(peer) + "/a"), kRedirectLoop.text());
  // Three redirects are followed and the fourth is refused: "/1" to "/4" are requested, "/5" is
  // not.
  EXPECT_EQ(send("GET", base(peer) + "/1"), kTooManyRedirects.text());
  // A 304 without a Location and a Location with raw bytes outside ASCII both count as missing. An
  // address with an unclosed bracket is present but invalid, which has its own text.
  EXPECT_EQ(send("GET", base(peer) + "/304"), kRedirectMissing.text());
  EXPECT_EQ(send("GET", base(peer) + "/raw"), kRedirectMissing.text());
  EXPECT_EQ(send("GET", base(peer) + "/bad"), kRedirectInvalid.text());
  // Statuses outside the redirect range are no transport error; they come back with their body.
  EXPECT_EQ(send("GET", base(peer) + "/404"), "404 nope");
  EXPECT_EQ(send("GET", base(peer) + "/500"), "500 err");
  // Eight calls make twelve requests: one for "/self", two from "/a", four from "/1" and one for
  // each of the other five.
  EXPECT_EQ(targets(peer),
            (std::vector<std::string>{"GET /self", "GET /a", "GET /b", "GET /1", "GET /2", "GET /3",
                                      "GET /4", "GET /304", "GET /raw", "GET /bad", "GET /404",
                                      "GET /500"}));
}

// A body read from a source instead of held as a string. It offers only read(), so a redirect
// would have nothing to send a second time.
struct OneChunk final : http::BodySource {
  asio::awaitable<Result<std::string>> read() override { co_return std::string(); }
};

TEST_F(AiRedirects, unsafe_requests_connect_nowhere) {
  ProviderPeer peer(temp.path(), json::Value::array({reply("POST", "/a", "x")}), {"127.0.0.1:0"});
  // Refused up front, not when a redirect arrives: the scripted route has no redirect, and still
  // nothing may be sent.
  EXPECT_EQ(send("POST", base(peer) + "/a", std::make_shared<OneChunk>()),
            kRequestNotReplayable.text());
  // Covers a line break, a zero byte and a DEL in the value, then a space, a colon and nothing at
  // all in the name. A line break let through would start a header of its own. The length 3 keeps
  // the zero byte in the string.
  for (const http::Header& header :
       std::vector<http::Header>{{"Authorization", "Bearer k\r\nX-Injected: 1"},
                                 {"X-Key", std::string("a\0b", 3)},
                                 {"X-Key", "a\x7f"},
                                 {"Bad Name", "v"},
                                 {"X:Y", "v"},
                                 {"", "v"}}) {
    EXPECT_EQ(send("POST", base(peer) + "/a", std::string("{}"), {header}),
              kRequestUnbuildable.text())
        << header.name;
  }
  // A tab is allowed in a header value. This is the one request that reaches the peer, so a single
  // record proves that all the earlier ones stayed local.
  EXPECT_EQ(send("POST", base(peer) + "/a", std::string("{}"), {{"X-Key", "tab\tok"}}), "200 x");
  EXPECT_EQ(peer.records().size(), 1u);
}

TEST_F(AiRedirects, media_may_change_origin_but_not_leave_the_policy) {
  ProviderPeer other(temp.path(), json::Value::array({reply("GET", "/m", "media")}),
                     {"127.0.0.1:0"});
  // Gives a public-looking name a private address, so the block has to act on the resolved address
  // and not on the name.
  resolver.answer("lan.test", {"10.1.2.3"});
  ProviderPeer peer(temp.path(),
                    json::Value::array({redirect("GET", "/a", 302, base(other) + "/m"),
                                        redirect("GET", "/lan", 302, "http://10.1.2.3/m"),
                                        redirect("GET", "/lanname", 302, "https://lan.test/m"),
                                        redirect("GET", "/self", 302, "/self"),
                                        json::Value{{"path", "/none"}, {"status", 302}}}),
                    {"127.0.0.1:0"});
  // Media may move to another port, unlike a GET through send(). The private address is refused
  // both written out and behind a name, with a different text for each, and loops and missing
  // locations have media texts of their own.
  EXPECT_EQ(media(base(peer) + "/a"), "200 media");
  EXPECT_EQ(media(base(peer) + "/lan"), kAddressBlocked.text());
  EXPECT_EQ(media(base(peer) + "/lanname"), kResolvedIntoProtectedNetwork.text());
  EXPECT_EQ(media(base(peer) + "/self"), kMediaRedirectLoop.text());
  EXPECT_EQ(media(base(peer) + "/none"), kMediaRedirectMissing.text());
  // Only the first fetch was meant to get through to the second peer.
  EXPECT_EQ(other.records().size(), 1u);
}

TEST_F(AiRedirects, provider_response_limits_hold_before_and_while_reading) {
  const std::string big(3000, 'b');
  ProviderPeer peer(
      temp.path(),
      json::Value::array(
          {json::Value{{"path", "/announced"}, {"body", big}},
           json::Value{{"path", "/chunked"}, {"chunks", {big.substr(0, 1500), big.substr(1500)}}},
           json::Value{{"path", "/exact"},
                       {"chunks", {big.substr(0, 1000), big.substr(1000, 1000)}}},
           json::Value{{"path", "/short"}, {"body", "abc"}, {"content_length", 10}},
           json::Value{{"path", "/dropped"}, {"body", big.substr(0, 1500)}, {"drop_after", 100}}}),
      {"127.0.0.1:0"});
  // "/announced" and "/chunked" both carry 3000 bytes, over this limit. The first chunk of 1500
  // still fits and the second brings the total to 3000.
  limit = 2000;
  EXPECT_EQ(send("GET", base(peer) + "/announced"),
            "200 " + std::string(kProviderResponseTooLarge));
  EXPECT_EQ(send("GET", base(peer) + "/chunked"), "200 " + std::string(kProviderResponseTooLarge));
  // The limit is inclusive: 1000 + 1000 = 2000 bytes pass whole.
  EXPECT_EQ(send("GET", base(peer) + "/exact"), "200 " + big.substr(0, 2000));
  // Both bodies stay under the limit but end early: 3 bytes of an announced 10, and a connection
  // dropped partway. Such a reply is a read failure, and the part that arrived is not handed out.
  EXPECT_EQ(send("GET", base(peer) + "/short"), "200 " + std::string(kProviderResponseReadFailed));
  EXPECT_EQ(send("GET", base(peer) + "/dropped"),
            "200 " + std::string(kProviderResponseReadFailed));
}

} // namespace
} // namespace kavro::ai

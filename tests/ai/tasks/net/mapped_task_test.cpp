/*
 * Runs status polls, result fetches and cancels of video tasks against a scripted local peer and
 * compares each outcome or error text with a fixed expectation. A test scripts the peer's routes,
 * builds adapters from a task mapping and goes through the poll, fetch and cancel helpers, which
 * fold success and failure into one string. The tests rely on routes being matched by address and
 * on a repeated address being answered in script order, so calls must follow the script. The
 * recorded requests are checked last, and in three of the tests their count proves which refusals
 * happen before anything is sent.
 */
#include "ai/tasks/mapped_task.hpp"
#include "ai/tasks/task_addresses.hpp"
#include "ai/tasks/task_transport.hpp"
#include "core/text/base64.hpp"
#include "tests/ai/tasks/net/video_peer_fixture.hpp"
#include "tests/support/packaged_media.hpp"

#include <gtest/gtest.h>

namespace kavro::ai {
namespace {

namespace asio = boost::asio;
using kavro::testing::MediaFixtures;
using testing::ProviderPeer;

// Media bytes that are no UTF-8 text travel to the peer in Base64.
json::Value media_route(std::string path, const std::string& bytes) {
  return testing::PeerRoutes::binary_route("GET", std::move(path), bytes);
}

// Errors and successes come back through the same string, so a comparison with an error text also
// fails when the call unexpectedly succeeds, and the other way round.
class AiVideoMappedTask : public testing::VideoPeerTest {
protected:
  // Takes the addresses the adapter derives for the id. With same_result the result address equals
  // the status address, such as /api/tasks/u1; without it /result is appended, giving
  // /api/tasks/u2/result. Fetches treat the two differently: at a shared address the reply's
  // status counts before its media does. The cancel address stays empty when the mapping yields
  // none.
  VideoTicket ticket_of(const VideoAdapter& adapter, std::string id, bool same_result = true) {
    auto urls = provider_task_url(adapter, id);
    EXPECT_TRUE(urls.has_value());
    VideoTicket ticket{id, urls->status.href(),
                       same_result ? urls->status.href() : urls->status.href() + "/result",
                       urls->cancel ? std::optional(urls->cancel->href()) : std::nullopt};
    return ticket;
  }

  std::string poll(const VideoAdapter& adapter, const VideoTicket& ticket) {
    // The lambda captures nothing and takes everything as parameters, because a coroutine keeps
    // its parameters in its own frame while captures stay in the closure object. The reference
    // parameters still need their referents to outlive the run.
    return run([](const VideoAdapter& adapter, const VideoTicket& ticket,
                  const TransportSettings& settings) -> asio::awaitable<std::string> {
      auto state = co_await poll_async_task(adapter, ticket, settings);
      if (!state)
        co_return state.error().message;
      co_return std::string(task_state_name(*state));
    }(adapter, ticket, settings));
  }

  // Gives the raw media bytes on success and the error message otherwise, so the result may hold
  // bytes that are not text.
  std::string fetch(const VideoAdapter& adapter, const VideoTicket& ticket,
                    AsyncMediaKind kind = AsyncMediaKind::image) {
    return run([](const VideoAdapter& adapter, const VideoTicket& ticket, AsyncMediaKind kind,
                  const TransportSettings& settings) -> asio::awaitable<std::string> {
      auto media = co_await fetch_async_task_result(adapter, ticket, kind, settings);
      co_return media ? *media : media.error().message;
    }(adapter, ticket, kind, settings));
  }

  std::string cancel(const VideoAdapter& adapter, const VideoTicket& ticket) {
    // Same parameter-only coroutine as in poll. The outcome name, such as Requested or
    // Unsupported, stands for a completed call, while an error gives its message.
    return run([](const VideoAdapter& adapter, const VideoTicket& ticket,
                  const TransportSettings& settings) -> asio::awaitable<std::string> {
      auto outcome = co_await cancel_async_task(adapter, ticket, settings);
      co_return outcome ? std::string(cancel_outcome_name(*outcome)) : outcome.error().message;
    }(adapter, ticket, settings));
  }
};

TEST_F(AiVideoMappedTask, poll_sends_the_mapped_method_and_body) {
  ProviderPeer peer(temp.path(),
                    json::Value::array({
                        route("POST", "/api/tasks/t1", R"({"status":"running"})"),
                        route("POST", "/api/tasks/t1", R"({"status":"nonsense"})"),
                        route("GET", "/api/tasks/t2", R"({"status":"queued"})"),
                    }),
                    {"127.0.0.1:0"});
  // The mapping replaces the default poll: POST with a body template, and the key in a custom
  // header with a prefix instead of Authorization.
  const VideoAdapter generic = peer_adapter(
      peer, "generic-video",
      peer_task_mapping(
          R"(,"statusMethod":"POST","statusBodyTemplate":{"task":"${TASK_ID}","m":"${MODEL}"})"
          R"(,"auth":"header","authHeader":"X-Key","authPrefix":"K ")"));
  EXPECT_EQ(poll(generic, ticket_of(generic, "t1")), "Running");
  // The second scripted answer for t1 carries a status word that is not recognised, which must end
  // as an error and not be taken for a running task.
  EXPECT_EQ(poll(generic, ticket_of(generic, "t1")), kTaskStatusUnknown);
  const auto records = peer.records();
  // Asserted fatally because the indexing below needs both records.
  ASSERT_EQ(records.size(), 2u);
  // The placeholders become the task id t1 and the adapter's model m1, and the keys go out sorted,
  // so m precedes task although the template lists them the other way round.
  EXPECT_EQ(ProviderPeer::body_of(records[0]), R"({"m":"m1","task":"t1"})");
  // The prefix is joined to the key as it stands: "K " and sk-peer-key give "K sk-peer-key", with
  // the space coming from the prefix.
  EXPECT_EQ(header_of(records[0], "X-Key"), "K sk-peer-key");
  EXPECT_EQ(header_of(records[0], "Authorization"), "");

  const VideoAdapter plain = peer_adapter(peer, "generic-video", peer_task_mapping());
  EXPECT_EQ(poll(plain, ticket_of(plain, "t2")), "Pending");
  EXPECT_EQ(poll(plain, VideoTicket{"t", "not a url", "", std::nullopt}), kTaskAddressInvalid);
  // The copy differs from plain in its method alone, so the refusal below can come from nothing
  // else. The space makes "GE T" an invalid HTTP method.
  VideoAdapter bad_method = plain;
  bad_method.config->status_method = "GE T";
  EXPECT_EQ(poll(bad_method, ticket_of(plain, "t2")), kPollMethodInvalid);
  // Two POST polls and the one plain GET make three: the unparsable address and the invalid method
  // were refused without a request.
  EXPECT_EQ(peer.records().size(), 3u);
}

TEST_F(AiVideoMappedTask, fetch_by_result_type_with_the_media_checks) {
  // A body of exactly the limit. The a2 route sends it as it is and the a3 route adds one byte, so
  // the pair pins both sides of the boundary.
  const std::string limit(kAsyncMediaLimit, 'a');
  ProviderPeer peer(temp.path(),
                    json::Value::array({
                        // Same address as the status: the state is read first.
                        route("GET", "/api/tasks/u1", R"({"status":"running"})"),
                        route("GET", "/api/tasks/u1",
                              R"({"status":"succeeded","video":{"url":"/media/u1.png"}})"),
                        // The media lies on the CDN listener, another origin: no key goes there.
                        media_route("/media/u1.png", MediaFixtures::png()),
                        route("GET", "/api/tasks/u2/result", R"({"video":{"url":"/media/u2"}})"),
                        route("GET", "/media/u2", "GIF89a"),
                        route("GET", "/api/tasks/u3/result", R"({"video":{"url":"/media/u3"}})"),
                        route("GET", "/media/u3", "", 403),
                        route("GET", "/api/tasks/a1/result", "<html>not audio"),
                        route("GET", "/api/tasks/a2/result", limit),
                        route("GET", "/api/tasks/a3/result", limit + "a"),
                        route("GET", "/api/tasks/b1/result",
                              R"({"video":{"url":"data:image/jpeg;base64,)" +
                                  text::encode_base64(MediaFixtures::jpeg()) + R"("}})"),
                    }),
                    {"127.0.0.1:0"});
  const VideoAdapter url_mapping = peer_adapter(peer, "generic-video", peer_task_mapping());
  // The first answer for u1 says running, so the fetch stops after this one request. The next call
  // consumes the second answer, which names the media.
  EXPECT_EQ(fetch(url_mapping, ticket_of(url_mapping, "u1")), kMediaTaskUnfinished);
  EXPECT_EQ(fetch(url_mapping, ticket_of(url_mapping, "u1")), MediaFixtures::png());
  // The media body is the six bytes GIF89a alone, and such a bare signature does not pass as a
  // picture.
  EXPECT_EQ(fetch(url_mapping, ticket_of(url_mapping, "u2", false)), kAsyncImageNotPicture);
  // The result itself is read successfully; it is the media address that answers 403, which is
  // reported as a failed download.
  EXPECT_EQ(fetch(url_mapping, ticket_of(url_mapping, "u3", false)), kAsyncMediaDownloadFailed);
  // With the binary type the result response is itself the media, so each fetch below costs one
  // request and no second download.
  const VideoAdapter binary = peer_adapter(
      peer, "generic-video",
      peer_task_mapping(R"(,"resultResponseType":"binary","resultEndpoint":"tasks/{id}/result")"));
  EXPECT_EQ(fetch(binary, ticket_of(binary, "a1", false), AsyncMediaKind::audio),
            kAsyncAudioInvalid);
  // The filler passes the audio check, which leaves the size as the one thing that separates this
  // case from the next.
  EXPECT_EQ(fetch(binary, ticket_of(binary, "a2", false), AsyncMediaKind::audio).size(),
            kAsyncMediaLimit);
  EXPECT_EQ(fetch(binary, ticket_of(binary, "a3", false), AsyncMediaKind::audio),
            kProviderResponseTooLarge);
  // The picture arrives inside the result as a data URL and is decoded in place, so b1 adds a
  // single request.
  const VideoAdapter inline_result =
      peer_adapter(peer, "generic-video", peer_task_mapping(R"(,"resultResponseType":"base64")"));
  EXPECT_EQ(fetch(inline_result, ticket_of(inline_result, "b1", false)), MediaFixtures::jpeg());
  const auto records = peer.records();
  // u1 takes three requests, u2 and u3 two each, and a1, a2, a3 and b1 one each, which makes 3 + 4
  // + 4 = 11.
  ASSERT_EQ(records.size(), 11u);
  EXPECT_EQ(records[2]["target"], "/media/u1.png");
  // The media download at index 2 carries no key, while the result read just before it at index 1
  // does.
  EXPECT_EQ(header_of(records[2], "Authorization"), "");
  EXPECT_EQ(header_of(records[1], "Authorization"), "Bearer sk-peer-key");
}

TEST_F(AiVideoMappedTask, media_redirects) {
  json::Value script = json::Value::array({
      route("GET", "/api/tasks/r1/result", R"({"video":{"url":"/hop/1"}})"),
      route("GET", "/api/tasks/r2/result", R"({"video":{"url":"/hop/a"}})"),
      route("GET", "/api/tasks/r3/result", R"({"video":{"url":"/loop"}})"),
      route("GET", "/api/tasks/r4/result", R"({"video":{"url":"/bare"}})"),
      route("GET", "/loop", "", 302),
      route("GET", "/bare", "", 301),
  });
  script.back()["status"] = 301;
  // Index 4 is /loop, which now redirects to itself. The /bare route after it keeps no Location
  // header, which the r4 case depends on. Inserting a route earlier in the list would shift this
  // index.
  script[4]["headers"] = {{"Location", "/loop"}};
  // Hops 1, 2 and 3 redirect to 2, 3 and 4, and /hop/4 serves the picture, so three redirects are
  // still followed.
  for (int hop = 1; hop <= 3; ++hop) {
    script.push_back(route("GET", "/hop/" + std::to_string(hop), "", 302));
    script.back()["headers"] = {{"Location", "/hop/" + std::to_string(hop + 1)}};
  }
  script.push_back(media_route("/hop/4", MediaFixtures::png()));
  // Four redirects in a row: the fourth response ends the download.
  for (char hop : std::string("abcd")) {
    script.push_back(route("GET", std::string("/hop/") + hop, "", 307));
    // The letters chain a to b, b to c and c to d, and d points to /hop/e. No route exists for
    // that last address, because the download has to end before asking for it.
    script.back()["headers"] = {{"Location", std::string("/hop/") + char(hop + 1)}};
  }
  ProviderPeer peer(temp.path(), script, {"127.0.0.1:0"});
  const VideoAdapter mapping = peer_adapter(peer, "generic-video", peer_task_mapping());
  EXPECT_EQ(fetch(mapping, ticket_of(mapping, "r1", false)), MediaFixtures::png());
  EXPECT_EQ(fetch(mapping, ticket_of(mapping, "r2", false)), kMediaTooManyRedirects.text());
  EXPECT_EQ(fetch(mapping, ticket_of(mapping, "r3", false)), kMediaRedirectLoop.text());
  EXPECT_EQ(fetch(mapping, ticket_of(mapping, "r4", false)), kMediaRedirectMissing.text());
}

TEST_F(AiVideoMappedTask, cancel_tables) {
  json::Value script = json::Value::array();
  // Maps the status of the cancel response to the expected outcome. 200, 202 and 204 count as
  // accepted and 400, 405, 409 and 501 as not supported by the provider. The others are errors,
  // including 201 although it is a 2xx status.
  const std::pair<int, std::string> answers[] = {
      {200, "Requested"},
      {202, "Requested"},
      {204, "Requested"},
      {400, "Unsupported"},
      {405, "Unsupported"},
      {409, "Unsupported"},
      {501, "Unsupported"},
      {201, "视频服务请求失败（HTTP 201）；供应商响应已隐藏，避免泄露凭据"},
      {403, "视频 API Key 无效或无权限"},
  };
  // Every case scripts two routes, since a cancel reads the task's status first and posts to the
  // cancel address only while the task is unfinished.
  for (std::size_t i = 0; i < std::size(answers); ++i) {
    const std::string id = "c" + std::to_string(i);
    script.push_back(route("GET", "/api/tasks/" + id, R"({"status":"processing"})"));
    script.push_back(route("POST", "/api/tasks/" + id + "/cancel", "", answers[i].first));
  }
  script.push_back(route("GET", "/api/tasks/done", R"({"status":"completed"})"));
  script.push_back(route("GET", "/api/tasks/gone", R"({"status":"failed"})"));
  script.push_back(route("GET", "/api/tasks/m1", R"({"status":"queued"})"));
  ProviderPeer peer(temp.path(), script, {"127.0.0.1:0"});
  const VideoAdapter mapping = peer_adapter(
      peer, "generic-video",
      peer_task_mapping(R"(,"cancelMethod":"POST","cancelBodyTemplate":{"id":"${TASK_ID}"})"));
  for (std::size_t i = 0; i < std::size(answers); ++i)
    EXPECT_EQ(cancel(mapping, ticket_of(mapping, "c" + std::to_string(i))), answers[i].second)
        << answers[i].first;
  EXPECT_EQ(cancel(mapping, ticket_of(mapping, "done")), "AlreadyCompleted");
  // A failed task counts as completed too: nothing is left to cancel, so no POST follows the
  // status read.
  EXPECT_EQ(cancel(mapping, ticket_of(mapping, "gone")), "AlreadyCompleted");
  VideoTicket no_cancel = ticket_of(mapping, "none");
  // Without a cancel address the answer is Unsupported before even the status is read, and so the
  // id "none" needs no route.
  no_cancel.cancel_url.reset();
  EXPECT_EQ(cancel(mapping, no_cancel), "Unsupported");
  VideoAdapter bad_method = mapping;
  bad_method.config->cancel_method = "";
  // The status of m1 is read before the empty method is refused, which is why its GET route is
  // scripted.
  EXPECT_EQ(cancel(bad_method, ticket_of(mapping, "m1")), kCancelMethodInvalid);
  VideoTicket foreign = ticket_of(mapping, "c0");
  foreign.cancel_url = "https://elsewhere.test/cancel";
  const auto records = peer.records();
  // Nine table cases with two requests each, plus one status read each for done, gone and m1: 2 *
  // 9 + 3 = 21.
  ASSERT_EQ(records.size(), 2 * std::size(answers) + 3);
  EXPECT_EQ(records[1]["method"], "POST");
  // Index 1 is the cancel POST of the first case, right after its status read at index 0. The
  // template's placeholder has become c0.
  EXPECT_EQ(ProviderPeer::body_of(records[1]), R"({"id":"c0"})");
  EXPECT_EQ(header_of(records[1], "Authorization"), "Bearer sk-peer-key");
  EXPECT_EQ(header_of(records[1], "Content-Type"), "application/json");
}

} // namespace
} // namespace kavro::ai

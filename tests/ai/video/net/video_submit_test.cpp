/*
 * Submits and cancels video tasks against a scripted peer, one protocol after another, and
 * compares both the outcome and the requests the peer recorded. A test builds a profile in memory,
 * turns it into a backend, and gets the submission back as one line of text: the ticket with its
 * addresses, or the error. That line also says whether the request may have left, which decides if
 * a task could exist at the provider. The scripted replies are used up in order, so the calls must
 * keep the order of the routes, and the record counts prove that refused calls sent nothing.
 */
#include "ai/tasks/task_addresses.hpp"
#include "ai/tasks/task_transport.hpp"
#include "ai/video/detail/scene_submission.hpp"
#include "ai/video/detail/submit_requests.hpp"
#include "ai/video/video_submit.hpp"
#include "ai/video/video_task_status.hpp"
#include "core/json/writer.hpp"
#include "core/text/base64.hpp"
#include "tests/ai/tasks/net/video_peer_fixture.hpp"
#include "tests/support/packaged_media.hpp"

#include <filesystem>
#include <gtest/gtest.h>

namespace kavro::ai {
namespace {

namespace asio = boost::asio;
using kavro::testing::MediaFixtures;
using testing::ProviderPeer;

class AiVideoSubmit : public testing::VideoPeerTest {
protected:
  // The calls need a runtime root; the synchronous mapping stores its finished video below it.
  AiVideoSubmit() { EXPECT_TRUE(root_slot.set(temp.path() / "root")); }

  // The profile has no id or name, since it is never saved. path is appended to the peer's origin,
  // which lets tests try base addresses with a prefix or surplus slashes.
  static ProviderProfile profile_of(const ProviderPeer& peer, std::string protocol,
                                    std::string model = "m1", std::string path = "") {
    ProviderProfile profile;
    profile.protocol = std::move(protocol);
    profile.base_url = origin(peer) + path;
    profile.video_model = std::move(model);
    profile.capabilities = {"video"};
    profile.model_metadata = {{"allowLocalAi", true}};
    return profile;
  }

  // The profile's protocol decides which backend comes out. A backend is built anew for each
  // changed profile, so edits to the profile after this call need another call to take part.
  static VideoBackend backend_of(const ProviderProfile& profile) {
    auto backend = video_adapter_for_provider(profile, "sk-peer-key");
    EXPECT_TRUE(backend.has_value()) << (backend ? "" : backend.error().message);
    return std::move(*backend);
  }

  VideoCallContext calls() { return {root_slot, settings, uploads, video_targets}; }
  UploadRegistry uploads{system_clock(), shell::built_in_path_policy()};
  VideoTargetLocks video_targets;

  // "ticket <id> <status> <result> <cancel or ->", or the error, and "(unsent)" when the
  // submission says that nothing left.
  static std::string described(const VideoSubmission& submission) {
    std::string text;
    if (submission.ticket) {
      const VideoTicket& ticket = *submission.ticket;
      text = "ticket " + ticket.provider_job_id + " " + ticket.status_url + " " +
             ticket.result_url + " " + ticket.cancel_url.value_or("-");
    } else {
      text = submission.ticket.error().message;
    }
    // An error without this suffix means that the request may have reached the provider, so a task
    // could be running there although no ticket came back. A caller must not simply submit again
    // in that case.
    if (!submission.request_may_have_left)
      text += " (unsent)";
    return text;
  }

  std::string submit(const VideoBackend& backend, std::uint32_t seconds = 5,
                     std::string ratio = "16:9") {
    // backend is passed by reference, which also works for a temporary from backend_of: it lives
    // until the whole expression, and with it run(), has ended. ratio and calls are held by value
    // in the coroutine's frame.
    return run([](const VideoBackend& backend, std::uint32_t seconds, std::string ratio,
                  VideoCallContext calls) -> asio::awaitable<std::string> {
      co_return described(
          co_await submit_video_task_reporting(backend, "a river", ratio, seconds, calls));
    }(backend, seconds, std::move(ratio), calls()));
  }

  // Takes a full request, so seeds, frames and reference images can be set; submit() above sends a
  // fixed prompt with just a ratio and a duration.
  std::string submit_scene(const VideoBackend& backend, VideoGenerationRequest request) {
    return run([](const VideoBackend& backend, VideoGenerationRequest request,
                  VideoCallContext calls) -> asio::awaitable<std::string> {
      co_return described(co_await submit_scene_video(backend, request, calls));
    }(backend, std::move(request), calls()));
  }

  std::string cancel(const VideoBackend& backend, const VideoTicket& ticket) {
    return run([](const VideoBackend& backend, const VideoTicket& ticket,
                  const TransportSettings& settings) -> asio::awaitable<std::string> {
      // Yields the name of the outcome, such as "Requested", or the error text, so both kinds can
      // be compared as one string.
      auto outcome = co_await cancel_video_task(backend, ticket, settings);
      co_return outcome ? std::string(cancel_outcome_name(*outcome)) : outcome.error().message;
    }(backend, ticket, settings));
  }

  static VideoGenerationRequest request_of(std::string model, std::uint32_t seconds) {
    VideoGenerationRequest request;
    request.prompt = "a river";
    request.model = std::move(model);
    request.aspect_ratio = "16:9";
    request.duration = seconds;
    return request;
  }

  shell::RuntimeRootSlot root_slot;
};

// Each protocol hides the task id in a different place of its reply and derives its addresses
// differently. Routes with the same path answer in turn: the two omni, minimax and runway entries
// belong to the first and second submit of that backend.
TEST_F(AiVideoSubmit, native_replies_give_the_task_id_by_adapter) {
  json::Value script = json::Value::array({
      route("POST", "/api/v1/services/aigc/video-generation/video-synthesis",
            R"({"output":{"task_id":"w1"}})"),
      route("POST", "/contents/generations/tasks", R"({"output":{"task_id":"a1"}})"),
      route("POST", "/v1beta/interactions", R"({"output_video":{"uri":"files/abc/def"}})"),
      route("POST", "/v1beta/interactions", R"({"output_video":{"uri":"files/abc/"}})"),
      route("POST", "/v2/video_generation", R"({"task_id":5})"),
      route("POST", "/v2/video_generation", R"({"task_id":"x1"})"),
      route("POST", "/v1/text_to_video", R"({"id":"r1"})", 401),
      route("POST", "/v1/text_to_video", R"({"id":"r1"})", 500),
      route("POST", "/videos/text2video", "", 200),
  });
  // The last route, used by the kling submit, takes the request and closes the connection without
  // an answer.
  script.back()["close"] = true;
  ProviderPeer peer(temp.path(), script, {"127.0.0.1:0"});
  const std::string o = origin(peer);
  const VideoBackend wan = backend_of(profile_of(peer, "wan-video"));
  EXPECT_EQ(submit(wan), "ticket w1 " + o + "/api/v1/tasks/w1 " + o + "/api/v1/tasks/w1 -");
  // Ark reads "/id": a wan-style reply has no task id, though the task may be running.
  EXPECT_EQ(submit(backend_of(profile_of(peer, "ark"))), kNativeTaskIdMissing);
  const VideoBackend omni = backend_of(profile_of(peer, "google-omni"));
  // The id is the last segment of the returned uri: "files/abc/def" gives "def". The next reply,
  // "files/abc/", has nothing after its last slash and is refused as invalid.
  EXPECT_EQ(submit(omni), "ticket def " + o + "/v1beta/files/def " + o + "/v1beta/files/def -");
  EXPECT_EQ(submit(omni), kProviderTaskIdInvalid);
  const VideoBackend minimax = backend_of(profile_of(peer, "minimax-video"));
  // The id has to be a string; the number 5 counts as missing. With "x1", polling goes to
  // /v2/query/video_generation/x1 but cancelling to /v2/video_generation/x1, without the query
  // part.
  EXPECT_EQ(submit(minimax), kNativeTaskIdMissing);
  EXPECT_EQ(submit(minimax), "ticket x1 " + o + "/v2/query/video_generation/x1 " + o +
                                 "/v2/query/video_generation/x1 " + o + "/v2/video_generation/x1");
  const VideoBackend runway = backend_of(profile_of(peer, "runway-video", "gen4.5"));
  // Both replies carry a usable id in their body, yet the HTTP status decides and no ticket is
  // made.
  EXPECT_EQ(submit(runway), "视频 API Key 无效或无权限");
  EXPECT_EQ(submit(runway), "视频服务请求失败（HTTP 500）；供应商响应已隐藏，避免泄露凭据");
  // Taken and never answered: the task may exist.
  EXPECT_EQ(submit(backend_of(profile_of(peer, "kling-compatible"))), kTaskRequestUnconfirmed);
  // Refused before anything left.
  EXPECT_EQ(submit(wan, 30), std::string(kWanDurationUnsupported) + " (unsent)");

  const auto records = peer.records();
  // Ten submits and nine records: the wan call with 30 seconds never reached the peer.
  ASSERT_EQ(records.size(), 9u);
  const json::Value& first = records[0];
  EXPECT_EQ(first["method"], "POST");
  EXPECT_EQ(header_of(first, "Authorization"), "Bearer sk-peer-key");
  EXPECT_EQ(header_of(first, "X-DashScope-Async"), "enable");
  EXPECT_EQ(header_of(first, "Content-Type"), "application/json");
  // The expected body comes from the product's own builder, so this checks that the body arrives
  // unchanged, not what the builder puts in it. Both sides are written with sorted keys to make
  // the texts comparable.
  auto built = build_video_submit_request(std::get<VideoAdapter>(wan), "a river", "16:9", 5);
  ASSERT_TRUE(built.has_value());
  EXPECT_EQ(ProviderPeer::body_of(first), json::write_compact_sorted(built->body));
  // Index 6 is the first runway request, after one wan, one ark, two omni and two minimax submits.
  EXPECT_EQ(header_of(records[6], "X-Runway-Version"), "2024-11-06");
}

TEST_F(AiVideoSubmit, mapped_submissions_follow_the_mapping) {
  ProviderPeer peer(temp.path(),
                    json::Value::array({
                        route("PUT", "/tasks", R"({"id":"g1"})"),
                        route("POST", "/tasks", R"({"id":7})"),
                        route("POST", "/tasks", R"({"data":{"task":"t9"}})"),
                    }),
                    {"127.0.0.1:0"});
  const std::string o = origin(peer);
  ProviderProfile profile = profile_of(peer, "generic-video");
  profile.video_config =
      peer_task_mapping(R"(,"createMethod":"PUT","resultEndpoint":"tasks/{id}/{id}/result")");
  // Both {id} marks in the result endpoint are replaced, giving /tasks/g1/g1/result. The third
  // submission below sets no result endpoint, and there the status address serves as the result
  // address too.
  EXPECT_EQ(submit(backend_of(profile)),
            "ticket g1 " + o + "/tasks/g1 " + o + "/tasks/g1/g1/result " + o + "/tasks/g1/cancel");
  profile.video_config = peer_task_mapping();
  // The reply holds the number 7 where a string id is expected, so it counts as missing.
  EXPECT_EQ(submit_scene(backend_of(profile), request_of("m1", 5)), kTemplateTaskIdMissing);
  profile.video_config =
      peer_task_mapping(R"(,"bodyTemplate":{"m":"${MODEL}","seed":"${SEED}","p":"${PROMPT}"})");
  // Points into the reply: "/data/task" finds t9 in {"data":{"task":"t9"}}, where no top-level id
  // exists.
  profile.video_config->id_pointer = "/data/task";
  VideoGenerationRequest seeded = request_of("m1", 5);
  seeded.seed = 7;
  EXPECT_EQ(submit_scene(backend_of(profile), seeded),
            "ticket t9 " + o + "/tasks/t9 " + o + "/tasks/t9 " + o + "/tasks/t9/cancel");

  const auto records = peer.records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0]["method"], "PUT");
  EXPECT_EQ(records[1]["method"], "POST");
  // "${SEED}" stands in quotes in the template but arrives as the number 7, while model and prompt
  // stay strings.
  EXPECT_EQ(ProviderPeer::body_of(records[2]), R"({"m":"m1","p":"a river","seed":7})");
}

TEST_F(AiVideoSubmit, veo_sends_reference_images_inline_in_request_order) {
  ProviderPeer peer(temp.path(),
                    json::Value::array({
                        {{"method", "GET"},
                         {"path", "/img/1.png"},
                         {"body_base64", text::encode_base64(MediaFixtures::png())}},
                        {{"method", "GET"},
                         {"path", "/img/2.jpg"},
                         {"body_base64", text::encode_base64(MediaFixtures::jpeg())}},
                        {{"method", "GET"}, {"path", "/img/3.gif"}, {"body", "GIF89a"}},
                        route("POST", "/v1beta/models/veo-3.1-generate-preview:predictLongRunning",
                              R"({"name":"operations/abc"})"),
                        {{"method", "GET"}, {"path", "/img/missing.png"}, {"status", 404}},
                    }),
                    {"127.0.0.1:0"});
  const std::string o = origin(peer);
  const VideoBackend veo = backend_of(profile_of(peer, "google-veo", "veo-3.1-generate-preview"));
  VideoGenerationRequest request = request_of("veo-3.1-generate-preview", 8);
  // The addresses can be set only now, since the peer's port is chosen when it starts.
  request.reference_images = {o + "/img/1.png", o + "/img/2.jpg"};
  request.seed = 11;
  EXPECT_EQ(submit_scene(veo, request), "ticket operations/abc " + o + "/v1beta/operations/abc " +
                                            o + "/v1beta/operations/abc -");
  request.reference_images = {o + "/img/3.gif"};
  // "(unsent)" speaks of the submit alone. The image itself was fetched, which is why this call
  // still adds a GET to the records.
  EXPECT_EQ(submit_scene(veo, request), std::string(kReferenceImageType) + " (unsent)");
  request.reference_images.clear();
  request.first_frame = o + "/img/missing.png";
  EXPECT_EQ(submit_scene(veo, request), std::string(kReferenceImageUnreachable) + " (unsent)");
  // A reference that is no absolute address stops the job before any image is fetched.
  request.first_frame = o + "/img/1.png";
  request.last_frame = "frame.png";
  EXPECT_EQ(submit_scene(veo, request), std::string(kReferenceMediaInvalid) + " (unsent)");

  const auto records = peer.records();
  // The first submission fetched two images and then posted, records 0 to 2. The gif and the
  // missing image add one GET each. The last call adds none, although its first frame could have
  // been fetched: the references are checked together beforehand.
  ASSERT_EQ(records.size(), 5u);
  const json::Value& sent = records[2];
  // This backend sends the key in x-goog-api-key, where the wan and openai ones use a bearer
  // Authorization header.
  EXPECT_EQ(header_of(sent, "x-goog-api-key"), "sk-peer-key");
  EXPECT_EQ(header_of(sent, "Authorization"), "");
  auto body = json::parse(ProviderPeer::body_of(sent));
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ((*body)["parameters"]["seed"], 11);
  const json::Value& references = (*body)["instances"][0]["referenceImages"];
  // The png was listed before the jpeg and must stay first in the body.
  ASSERT_EQ(references.size(), 2u);
  EXPECT_EQ(references[0]["referenceType"], "asset");
  EXPECT_EQ(references[0]["image"]["inlineData"]["mimeType"], "image/png");
  EXPECT_EQ(references[0]["image"]["inlineData"]["data"],
            text::encode_base64(MediaFixtures::png()));
  EXPECT_EQ(references[1]["image"]["inlineData"]["mimeType"], "image/jpeg");
  EXPECT_EQ(records[4]["target"], "/img/missing.png");
}

TEST_F(AiVideoSubmit, openai_submissions) {
  ProviderPeer peer(temp.path(),
                    json::Value::array({
                        route("POST", "/v1/videos", R"({"id":"video_1"})"),
                        route("POST", "/v1/videos", R"({"id":1})"),
                        route("POST", "/v1/videos", R"({"id":"a/b"})"),
                        route("POST", "/v1/videos", "not json"),
                        route("POST", "/v1/videos", "", 429),
                    }),
                    {"127.0.0.1:0"});
  const std::string o = origin(peer);
  // The base address ends in a slash, and the requests still go to /v1/videos without a double
  // one.
  const VideoBackend openai = backend_of(profile_of(peer, "openai-video", "sora-2", "/v1/"));
  // Result and status addresses differ here: the finished file is read from the status address
  // with /content added.
  EXPECT_EQ(submit(openai, 4),
            "ticket video_1 " + o + "/v1/videos/video_1 " + o + "/v1/videos/video_1/content -");
  // From here each reply fails in its own way: a number as id, an id with a slash that would
  // change the path built from it, a body that is not JSON, and a 429.
  EXPECT_EQ(submit(openai, 4), kOpenAiTaskIdMissing);
  EXPECT_EQ(submit(openai, 4), kProviderTaskIdInvalid);
  EXPECT_EQ(submit(openai, 4), kVideoReplyIncompatible);
  EXPECT_EQ(submit(openai, 4), "视频服务余额、配额或调用频率受限");
  const auto openai_records = peer.records();
  ASSERT_EQ(openai_records.size(), 5u);
  EXPECT_EQ(header_of(openai_records[0], "Authorization"), "Bearer sk-peer-key");
  // The body is a multipart form, not JSON. The boundary is not fixed, so the test compares just
  // the start of the header.
  EXPECT_TRUE(
      header_of(openai_records[0], "Content-Type").starts_with("multipart/form-data; boundary="));
  // A cancel address in the ticket changes nothing: this backend does not cancel.
  EXPECT_EQ(cancel(openai, VideoTicket{"video_1", "", "", o + "/cancel"}), "Unsupported");
}

TEST_F(AiVideoSubmit, fal_queue_urls_are_checked_before_any_key_goes_there) {
  // The queue answers with absolute addresses of its own origin, so the port is fixed (each case
  // runs in a network namespace of its own).
  const std::string o = "http://127.0.0.1:18081";
  const std::string fal_path = "/" + std::string(kFalKlingModel);
  // cancel is a JSON value and not a string, so that a reply can also carry null there.
  auto queue_reply = [&](std::string status_url, json::Value cancel) {
    return json::write_compact(json::Value{{"request_id", "q1"},
                                           {"status_url", std::move(status_url)},
                                           {"response_url", o + "/q1/response"},
                                           {"cancel_url", std::move(cancel)}});
  };
  ProviderPeer peer(
      temp.path(),
      json::Value::array({
          route("POST", fal_path, queue_reply(o + "/q1/status", nullptr)),
          route("POST", fal_path, queue_reply(o + "/q1/status", o + "/q1/cancel")),
          route("POST", fal_path, queue_reply("http://127.0.0.1:18082/q1/status", nullptr)),
          route("POST", fal_path, queue_reply(o + "/q1/status", "")),
          route("POST", fal_path, R"({"request_id":"","status_url":"x"})"),
          route("POST", fal_path, "<html>"),
          route("PUT", "/q1/cancel", "", 202),
          route("PUT", "/q1/cancel", "", 400),
          route("PUT", "/q1/cancel", "", 200),
          route("PUT", "/q1/cancel", "", 501),
      }),
      {"127.0.0.1:18081"});
  const VideoBackend fal =
      backend_of(profile_of(peer, "fal-kling", std::string(kFalKlingModel), "//"));
  // A null cancel_url is accepted and leaves the ticket without a cancel address.
  EXPECT_EQ(submit(fal), "ticket q1 " + o + "/q1/status " + o + "/q1/response -");
  EXPECT_EQ(submit(fal), "ticket q1 " + o + "/q1/status " + o + "/q1/response " + o + "/q1/cancel");
  // The status address names the same host but port 18082 in place of 18081. That is another
  // origin, and following it would carry the key there, so the whole reply is refused.
  EXPECT_EQ(submit(fal), kReturnedTaskUrlForeign);
  EXPECT_EQ(submit(fal), kReturnedTaskUrlInvalid);
  EXPECT_EQ(submit(fal), std::string(kFalReplyMemberMissing) + "request_id");
  EXPECT_EQ(submit(fal), kQueueReplyIncompatible);
  const auto records = peer.records();
  // Six submits, six records: the returned addresses were checked without being requested.
  ASSERT_EQ(records.size(), 6u);
  // The base address ends in two slashes, and neither shows in the target.
  EXPECT_EQ(records[0]["target"], fal_path);
  EXPECT_EQ(header_of(records[0], "Authorization"), "Key sk-peer-key");
  auto built = build_fal_kling_request("a river", "16:9", 5);
  ASSERT_TRUE(built.has_value());
  EXPECT_EQ(ProviderPeer::body_of(records[0]), json::write_compact_sorted(*built));

  const VideoTicket ticket{"q1", o + "/q1/status", o + "/q1/response", o + "/q1/cancel"};
  // The four scripted PUT answers are used in turn: 202 means requested, 400 that the task had
  // already ended, 200 is an unexpected status and becomes an error, and 501 means that cancelling
  // is not supported.
  EXPECT_EQ(cancel(fal, ticket), "Requested");
  EXPECT_EQ(cancel(fal, ticket), "AlreadyCompleted");
  EXPECT_EQ(cancel(fal, ticket), "视频服务请求失败（HTTP 200）；供应商响应已隐藏，避免泄露凭据");
  EXPECT_EQ(cancel(fal, ticket), "Unsupported");
  EXPECT_EQ(cancel(fal, VideoTicket{"q1", ticket.status_url, ticket.result_url, std::nullopt}),
            "Unsupported");
  EXPECT_EQ(cancel(fal, VideoTicket{"q1", ticket.status_url, ticket.result_url,
                                    "http://127.0.0.1:18082/q1/cancel"}),
            kReturnedTaskUrlForeign);
  const auto all = peer.records();
  // Six submits and four cancels. The cancel without an address and the one with a foreign address
  // were settled before a request went out.
  ASSERT_EQ(all.size(), 10u);
  EXPECT_EQ(all[6]["method"], "PUT");
  EXPECT_EQ(header_of(all[6], "Authorization"), "Key sk-peer-key");
}

// With this mapping the video comes back in the reply to the submit itself. There is no task at
// the provider, so the program makes up an id, stores the clip under it and returns a ticket that
// points to its own storage.
TEST_F(AiVideoSubmit, synchronous_mapping_stores_the_video_under_its_task_id) {
  json::Value mapping = {
      {"method", "POST"},         {"endpoint", "/gen"},
      {"auth", "bearer"},         {"textPath", "/video"},
      {"responseType", "base64"}, {"body", {{"p", "${PROMPT}"}, {"m", "${MODEL}"}}}};
  ProviderPeer peer(
      temp.path(),
      json::Value::array({route(
          "POST", "/api/gen",
          json::write_compact(json::Value{{"video", text::encode_base64(MediaFixtures::mp4())}}))}),
      {"127.0.0.1:0"});
  ProviderProfile profile = profile_of(peer, "CUSTOM_HTTP_JSON", "m1", "/api");
  profile.model_metadata["genericHttp"] = mapping;
  const std::string stored = submit(backend_of(profile));
  ASSERT_TRUE(stored.starts_with("ticket ")) << stored;
  // "ticket " is 7 characters long and a UUID in text form has 36. The id is new on every run, so
  // it is cut out here and put into the expected line.
  const std::string id = stored.substr(7, 36);
  EXPECT_EQ(stored, "ticket " + id + " kavro-sync://" + id + " kavro-sync://" + id + " -");
  auto file = sync_video_result_path(id, root_slot);
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->parent_path(), temp.path() / "root" / "ai-sync-video");
  EXPECT_EQ(kavro::testing::read_file(*file), MediaFixtures::mp4());
  // The mapping's body has no field for the aspect ratio, so the ratio reaches the provider as a
  // sentence added to the prompt.
  auto hint = aspect_composition_hint("16:9");
  ASSERT_TRUE(hint.has_value());
  EXPECT_EQ(ProviderPeer::body_of(peer.records().at(0)),
            json::write_compact_sorted(
                {{"m", "m1"}, {"p", "a river\n\nComposition: " + std::string(*hint)}}));

  // An answer that can never be a video is refused before anything is sent and paid for.
  profile.model_metadata["genericHttp"]["responseType"] = "text";
  EXPECT_EQ(submit(backend_of(profile)),
            "RESPONSE_SCHEMA_UNSUPPORTED：同步视频请选择URL、Base64或Binary响应 (unsent)");
  // A missing response type gets the same refusal as "text"; it is not replaced by a default.
  profile.model_metadata["genericHttp"].erase("responseType");
  EXPECT_EQ(submit(backend_of(profile)),
            "RESPONSE_SCHEMA_UNSUPPORTED：同步视频请选择URL、Base64或Binary响应 (unsent)");
  // The response type is still missing here, and yet the error is about the model, so the model is
  // checked first.
  profile.video_model.reset();
  EXPECT_EQ(submit(backend_of(profile)), std::string(kSyncVideoModelMissing) + " (unsent)");
  // The one record is the first submit; the three refused ones sent nothing.
  EXPECT_EQ(peer.records().size(), 1u);
  // The id selects a file below the runtime root, so text that is not a UUID is turned away and
  // gives no path.
  EXPECT_EQ(sync_video_result_path("not-a-uuid", root_slot).error().message,
            kSyncVideoIdentityInvalid);
  // The work was done when the submit was answered, so there is nothing left to cancel. The
  // profile has no mapping at all here, which does not prevent the backend from being built.
  EXPECT_EQ(cancel(backend_of(profile_of(peer, "CUSTOM_HTTP_JSON")),
                   VideoTicket{id, "kavro-sync://" + id, "kavro-sync://" + id, std::nullopt}),
            "Unsupported");
}

} // namespace
} // namespace kavro::ai

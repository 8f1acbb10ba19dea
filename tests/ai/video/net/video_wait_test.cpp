/*
 * Runs the wait for a submitted video against a local HTTP peer with scripted replies, then checks
 * the outcome, the announced stages and the requests that went out. A test lists the peer's
 * replies, aims a profile at it and hands tickets to wait_for, which ends in "revision" or an
 * error text. Replies for one path are consumed in list order, so that order is part of the
 * script. The peer's records are read afterwards, so an extra request or a misplaced key shows
 * even when the outcome text is right. The synchronous case needs no peer and reads a stored file
 * instead.
 */
#include "ai/tasks/task_addresses.hpp"
#include "ai/tasks/task_transport.hpp"
#include "ai/video/detail/video_wait.hpp"
#include "ai/video/video_submit.hpp"
#include "core/text/base64.hpp"
#include "tests/ai/video/net/video_job_fixture.hpp"

#include <gtest/gtest.h>

namespace kavro::ai {
namespace {

namespace asio = boost::asio;
using kavro::testing::MediaFixtures;
using testing::ProviderPeer;

// The wait of each backend kind on its own: its status words, where its video comes from and
// which requests carry the key.
class AiVideoWait : public testing::VideoJobTest {
protected:
  static ProviderProfile profile_of(std::string protocol, std::string base_url,
                                    std::string model = "m1") {
    ProviderProfile profile;
    profile.protocol = std::move(protocol);
    profile.base_url = std::move(base_url);
    profile.video_model = std::move(model);
    profile.model_metadata = {{"allowLocalAi", true}};
    return profile;
  }

  // "revision" or the error text; the task's states are announced through the recording app.
  std::string wait_for(const ProviderProfile& profile, const VideoTicket& ticket) {
    // The backend is built from the same profile and key as the ResolvedProvider below, so both
    // halves of the wait agree on address and credentials.
    auto backend = video_adapter_for_provider(profile, "sk-peer-key");
    EXPECT_TRUE(backend.has_value()) << (backend ? "" : backend.error().message);
    const ResolvedProvider provider(profile, "sk-peer-key");
    // Each call starts a new task at "queued", so no state carries over from an earlier ticket in
    // the same test. A first reply that still says queued therefore announces nothing, as the
    // stage list of the OpenAI test shows.
    VideoTask task{"j", "p", "f", "queued", ticket, std::nullopt, std::nullopt};
    const async::StopToken stop;
    const VideoWaitScene scene{project.id, project.scenes[0].id, "16:9", "a river at dawn"};
    return wait_text(provider, stop, *backend, ticket, task, scene);
  }

  static json::Value reply_route(std::string path, json::Value reply) {
    return route("GET", std::move(path), json::write_compact(reply));
  }

  // Initialised after the VideoJobTest base is constructed, so the fixture's own members are ready
  // when the project is saved. GoogleTest builds a new fixture for each test, which gives each one
  // its own project.
  const AiProject project = save_project();
};

TEST_F(AiVideoWait, openai_words_and_the_keyed_content_download) {
  // Port 0 lets the system choose a free port, so the profile's address can only be taken from
  // origin(peer) once the peer exists. The three replies for v1 answer three successive polls.
  ProviderPeer peer(temp.path(),
                    json::Value::array({
                        reply_route("/v1/videos/v1", {{"status", "queued"}}),
                        reply_route("/v1/videos/v1", {{"status", "in_progress"}}),
                        reply_route("/v1/videos/v1", {{"status", "completed"}}),
                        video_file_route("/v1/videos/v1/content"),
                        reply_route("/v1/videos/v2", {{"status", "cancelled"}}),
                        reply_route("/v1/videos/v3", {{"status", "failed"}}),
                    }),
                    {"127.0.0.1:0"});
  // The base URL already ends in /v1, and the wait adds videos/ and the ticket's id: v1 is polled
  // at /v1/videos/v1 and downloaded from /v1/videos/v1/content.
  const ProviderProfile openai = profile_of("openai-video", origin(peer) + "/v1", "sora-2");
  // The addresses come from the base URL, not from the ticket.
  EXPECT_EQ(wait_for(openai, VideoTicket{"v1", "ignored", "ignored", std::nullopt}), "revision");
  EXPECT_EQ(wait_for(openai, VideoTicket{"v2", "", "", std::nullopt}), kVideoStatusIncompatible);
  EXPECT_EQ(wait_for(openai, VideoTicket{"v3", "", "", std::nullopt}), kProviderVideoFailed);
  // Two waits end in an error, yet "failed" appears once. The "queued" reply adds no entry either,
  // since the task began in that state.
  EXPECT_EQ(stages(), (std::vector<std::string>{"processing", "downloading", "ready|-", "failed"}));
  const auto records = peer.records();
  // Three polls and one download for v1, then one poll each for v2 and v3, make six. The assertion
  // stops the test on a wrong count, because the loop below would pass on an empty list.
  ASSERT_EQ(records.size(), 6u);
  for (const json::Value& record : records)
    EXPECT_EQ(header_of(record, "Authorization"), "Bearer sk-peer-key");
}

TEST_F(AiVideoWait, fal_words_errors_and_an_anonymous_download_elsewhere) {
  // Both ports are fixed because the reply for q1 has to contain the download address before the
  // peer is constructed.
  const std::string o = "http://127.0.0.1:18084";
  const std::string cdn = "http://127.0.0.1:18087";
  // Status words are matched exactly: "completed" in lower case and "CANCELED" with one L are
  // unknown words, while "CANCELLED" is a proper failure. An error member of null is ignored, but
  // an empty string already counts as an error, which fails q2 although its status is IN_PROGRESS.
  ProviderPeer peer(temp.path(),
                    json::Value::array({
                        reply_route("/q1/status", {{"status", "IN_QUEUE"}}),
                        reply_route("/q1/status", {{"status", "IN_PROGRESS"}, {"error", nullptr}}),
                        reply_route("/q1/status", {{"status", "COMPLETED"}, {"error", nullptr}}),
                        reply_route("/q1/response", {{"video", {{"url", cdn + "/v/q1.mp4"}}}}),
                        video_file_route("/v/q1.mp4"),
                        reply_route("/q2/status", {{"status", "IN_PROGRESS"}, {"error", ""}}),
                        reply_route("/q3/status", {{"status", "CANCELED"}}),
                        reply_route("/q4/status", {{"status", "completed"}}),
                        reply_route("/q5/status", {{"status", "CANCELLED"}}),
                        reply_route("/q6/status", {{"status", "COMPLETED"}}),
                        reply_route("/q6/response", {{"video", {{"file", "x"}}}}),
                    }),
                    {"127.0.0.1:18084", "127.0.0.1:18087"});
  const ProviderProfile fal = profile_of("fal-kling", o, std::string(kFalKlingModel));
  auto ticket = [&](std::string id) {
    return VideoTicket{id, o + "/" + id + "/status", o + "/" + id + "/response", std::nullopt};
  };
  EXPECT_EQ(wait_for(fal, ticket("q1")), "revision");
  EXPECT_EQ(wait_for(fal, ticket("q2")), kProviderVideoFailed);
  EXPECT_EQ(wait_for(fal, ticket("q3")), kVideoStatusIncompatible);
  EXPECT_EQ(wait_for(fal, ticket("q4")), kVideoStatusIncompatible);
  EXPECT_EQ(wait_for(fal, ticket("q5")), kProviderVideoFailed);
  EXPECT_EQ(wait_for(fal, ticket("q6")), kFalResultLinkMissing);
  // A stored ticket pointing elsewhere gets no key at all.
  EXPECT_EQ(wait_for(fal, VideoTicket{"q7", cdn + "/q7/status", o + "/q7/response", std::nullopt}),
            kReturnedTaskUrlForeign);
  // The only request that should reach the second port is the download of q1.mp4, and it must
  // carry no Authorization header. Requests to the provider's own origin use the "Key" scheme
  // rather than "Bearer".
  for (const json::Value& record : peer.records()) {
    const bool on_cdn = record["local"].get<std::string>() == "127.0.0.1:18087";
    EXPECT_EQ(header_of(record, "Authorization"), on_cdn ? "" : "Key sk-peer-key")
        << record["target"];
  }
  // q1 takes five requests (three polls, the response and the file), q2 to q5 one each and q6 two,
  // which makes eleven. The refused q7 must therefore have sent nothing.
  EXPECT_EQ(peer.records().size(), 11u);
}

TEST_F(AiVideoWait, google_keys_follow_only_their_own_origin) {
  const std::string o = "http://127.0.0.1:18085";
  // This JSON is cut off inside the uri string. Each route appends an address and the closing
  // characters, so the two operations differ only in where their video lies.
  const std::string done =
      R"({"done":true,"response":{"generateVideoResponse":{"generatedSamples":)"
      R"([{"video":{"uri":")";
  // Each operation is listed twice because its address is read twice, once for the status and once
  // for the result: both addresses in the ticket are the same.
  ProviderPeer peer(
      temp.path(),
      json::Value::array({
          route("GET", "/v1beta/operations/a", done + o + R"(/files/a.mp4"}}]}}})", 200),
          route("GET", "/v1beta/operations/a", done + o + R"(/files/a.mp4"}}]}}})", 200),
          video_file_route("/files/a.mp4"),
          route("GET", "/v1beta/operations/b",
                done + "http://127.0.0.1:18086/files/b.mp4" + R"("}}]}}})", 200),
          route("GET", "/v1beta/operations/b",
                done + "http://127.0.0.1:18086/files/b.mp4" + R"("}}]}}})", 200),
      }),
      {"127.0.0.1:18085", "127.0.0.1:18086"});
  const ProviderProfile veo = profile_of("google-veo", o, "veo-3.1-generate-preview");
  const std::string a = o + "/v1beta/operations/a";
  EXPECT_EQ(wait_for(veo, VideoTicket{"operations/a", a, a, std::nullopt}), "revision");
  const std::string b = o + "/v1beta/operations/b";
  EXPECT_EQ(wait_for(veo, VideoTicket{"operations/b", b, b, std::nullopt}), kGoogleDownloadForeign);
  const auto records = peer.records();
  // Operation a takes two reads and a download, operation b two reads and nothing more. The peer
  // also listens on port 18086, so an attempt to fetch b.mp4 would have been recorded as a sixth
  // request. The check also guards the index used below.
  ASSERT_EQ(records.size(), 5u);
  EXPECT_EQ(records[2]["target"], "/files/a.mp4");
  EXPECT_EQ(header_of(records[2], "x-goog-api-key"), "sk-peer-key");
}

TEST_F(AiVideoWait, mapped_results_inline_binary_or_linked) {
  // The whole reply of an inline result may take 36 MiB, not a byte more.
  const std::string inline_video = text::encode_base64(MediaFixtures::mp4());
  // Pads the reply to exactly the given size. The 3 stands for the closing quote, the brace and
  // the newline, so the newline counts towards the limit as well. The size must be at least the
  // head plus 3, or the unsigned subtraction wraps round.
  auto padded = [&](std::size_t size) {
    const std::string head = R"({"video":{"url":")" + inline_video + R"("},"pad":")";
    return head + std::string(size - head.size() - 3, 'p') + "\"}\n";
  };
  ProviderPeer peer(temp.path(),
                    json::Value::array({
                        reply_route("/tasks/i1", {{"status", "succeeded"}}),
                        route("GET", "/tasks/i1/result", padded(kInlineVideoReplyLimit)),
                        reply_route("/tasks/i2", {{"status", "succeeded"}}),
                        route("GET", "/tasks/i2/result", padded(kInlineVideoReplyLimit + 1)),
                        reply_route("/tasks/i3", {{"status", "succeeded"}}),
                        reply_route("/tasks/i3/result",
                                    {{"video", {{"url", text::encode_base64("not a video")}}}}),
                    }),
                    {"127.0.0.1:0"});
  ProviderProfile mapped = profile_of("generic-video", origin(peer));
  // The result is read from a second address, so each id needs a status reply and a result reply.
  // With "base64", the url member holds the video itself instead of a link.
  mapped.video_config =
      peer_task_mapping(R"(,"resultEndpoint":"tasks/{id}/result","resultResponseType":"base64")");
  auto ticket = [&](std::string id) {
    const std::string status = origin(peer) + "/tasks/" + id;
    return VideoTicket{id, status, status + "/result", std::nullopt};
  };
  EXPECT_EQ(wait_for(mapped, ticket("i1")), "revision");
  EXPECT_EQ(wait_for(mapped, ticket("i2")), kProviderResponseTooLarge);
  // The text decodes as valid base64, so it is the decoded content that is refused.
  EXPECT_EQ(wait_for(mapped, ticket("i3")), kInlineVideoNotMp4);
  // Read after the failed waits for i2 and i3, so this also shows that they left the video stored
  // by i1 in place.
  std::ifstream in(stored_scene(project).video_path->text(), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), MediaFixtures::mp4());
}

TEST_F(AiVideoWait, a_synchronous_video_comes_from_its_stored_file) {
  const std::string id = Uuid::new_v4().to_string();
  auto stored = sync_video_result_path(id, root_slot);
  ASSERT_TRUE(stored.has_value());
  // The temporary stream closes at the end of this statement, so the bytes are on disk before the
  // wait looks for them.
  std::ofstream(*stored, std::ios::binary) << MediaFixtures::mp4();
  // No peer is started in this test. The wait has to succeed from the stored file alone, whatever
  // the base URL says.
  ProviderProfile custom = profile_of("CUSTOM_HTTP_JSON", "http://127.0.0.1:1");
  const std::string address = "kavro-sync://" + id;
  EXPECT_EQ(wait_for(custom, VideoTicket{id, address, address, std::nullopt}), "revision");
  const AiScene scene = stored_scene(project);
  std::ifstream in(scene.video_path->text(), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), MediaFixtures::mp4());
  // The stored file stays for a later resume.
  EXPECT_TRUE(std::filesystem::exists(*stored));
  // A well-formed id without a stored file is reported as missing. The id "../x" below is no UUID
  // and gets a different error, so the form of the id is judged apart from whether the file
  // exists.
  const std::string missing = Uuid::new_v4().to_string();
  EXPECT_EQ(wait_for(custom, VideoTicket{missing, "kavro-sync://" + missing,
                                         "kavro-sync://" + missing, std::nullopt}),
            kSyncVideoMissing);
  EXPECT_EQ(wait_for(custom, VideoTicket{"../x", "", "", std::nullopt}), kSyncVideoIdentityInvalid);
}

} // namespace
} // namespace kavro::ai

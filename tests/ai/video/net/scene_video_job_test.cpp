/*
 * Drives video jobs from submit to stored revision against a scripted provider, and checks the
 * job's answer, the task stored in the scene, the announced stages and the requests sent. A job
 * records "submitting" before it sends anything, keeps the provider's ticket once it has one, then
 * queries, downloads and stores a revision. What a failed run leaves in the stored task decides
 * whether a later job may submit again, resume or do neither. Two tests skip the submit and call
 * the wait directly with a ticket made by hand. Pauses run on manual time, so tests check
 * deadlines instead of sleeping.
 */
#include "ai/tasks/task_addresses.hpp"
#include "ai/tasks/task_transport.hpp"
#include "ai/video/detail/scene_submission.hpp"
#include "ai/video/detail/video_wait.hpp"
#include "ai/video/video_job_registry.hpp"
#include "core/crypto.hpp"
#include "tests/ai/video/net/video_job_fixture.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <future>
#include <gtest/gtest.h>

namespace kavro::ai {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using kavro::testing::MediaFixtures;
using testing::ProviderPeer;

using AiVideoSceneJob = testing::VideoJobTest;

// Counts the recorded requests whose method and target both match exactly. Each comparison adds 0
// or 1, so a target that was never asked gives 0.
std::size_t requests_to(const ProviderPeer& peer, std::string_view method,
                        std::string_view target) {
  std::size_t count = 0;
  for (const json::Value& record : peer.records())
    count += record["method"] == method && record["target"] == target;
  return count;
}

// "running" and "processing" from the provider both map to the stage "processing", which is
// announced once. Four status answers therefore lead to five stages, counting submitting,
// downloading and ready.
TEST_F(AiVideoSceneJob, stages_are_stored_and_announced_in_order) {
  ProviderPeer provider(temp.path(),
                        json::Value::array({
                            route("POST", "/tasks", R"({"id":"g1"})"),
                            status_route("g1", "queued"),
                            status_route("g1", "running"),
                            status_route("g1", "processing"),
                            status_route("g1", "succeeded", true, "/files/g1.mp4"),
                            video_file_route("/files/g1.mp4"),
                        }),
                        {"127.0.0.1:0"});
  const std::string connection = save_connection(provider);
  const AiProject project = save_project();
  // A successful job answers "revision " and a file name. Only the first 9 characters are compared
  // because the name differs from run to run.
  EXPECT_EQ(run_job(job(project, connection, "a river at noon")).substr(0, 9), "revision ");

  EXPECT_EQ(stages(), (std::vector<std::string>{"submitting", "queued", "processing", "downloading",
                                                "ready|-"}));
  const AiScene scene = stored_scene(project);
  ASSERT_TRUE(scene.video_task.has_value());
  EXPECT_EQ(scene.video_task->state, "ready");
  EXPECT_EQ(scene.video_task->ticket->provider_job_id, "g1");
  // An assertion rather than an expectation, because the next line indexes the list.
  ASSERT_EQ(scene.video_revisions.size(), 1u);
  const AssetRevision& revision = scene.video_revisions[0];
  // The scene's current video id and path must both point at the revision just added, or the scene
  // would show something other than its newest video.
  EXPECT_EQ(scene.video_revision_id, revision.id);
  EXPECT_EQ(scene.video_path, revision.path);
  EXPECT_EQ(revision.source_text, "a river at noon");
  EXPECT_EQ(revision.aspect_ratio, "16:9");
  EXPECT_TRUE(revision.created_at.starts_with("2026-12-15T08:00:00"));
  // The scene's visual says dawn, the video was made for noon.
  EXPECT_TRUE(scene.video_stale);
  const std::filesystem::path file(revision.path.text());
  // The video lands in the folder of its own project, and its name begins with the scene id, which
  // ties the file to its scene.
  EXPECT_EQ(file.parent_path(), temp.path() / "root/KavroProjects" / project.id / "assets/videos");
  EXPECT_TRUE(file.filename().string().starts_with(scene.id + "-"));
  std::ifstream in(file, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), MediaFixtures::mp4());
  const auto files = imported();
  EXPECT_NE(std::ranges::find(files, file.filename().string() + " @" + project.id), files.end());

  // The first query at once, then a 2-second pause before each of the three others.
  const auto deadlines = time.deadlines();
  // Four queries have three pauses between them. Three deadlines leave two differences to compare,
  // each 2 seconds, as the manual clock moves on to each deadline.
  EXPECT_EQ(deadlines.size(), 3u);
  for (std::size_t i = 1; i < deadlines.size(); ++i)
    EXPECT_EQ(deadlines[i] - deadlines[i - 1], 2s);
  EXPECT_EQ(requests_to(provider, "POST", "/tasks"), 1u);
}

TEST_F(AiVideoSceneJob, an_unanswered_submit_blocks_the_scene_and_is_never_sent_again) {
  json::Value dropped = route("POST", "/tasks", "");
  // The peer closes the connection instead of answering. The job can't know whether the provider
  // accepted the task, and a second submit might create it twice.
  dropped["close"] = true;
  ProviderPeer peer(temp.path(), json::Value::array({dropped}), {"127.0.0.1:0"});
  const std::string connection = save_connection(peer);
  const AiProject project = save_project();
  EXPECT_EQ(run_job(job(project, connection)), kTaskRequestUnconfirmed);
  const AiScene scene = stored_scene(project);
  // The state stays "submitting" with an error and no ticket. This combination marks an unknown
  // outcome, unlike "failed", which lets a new job submit.
  EXPECT_EQ(scene.video_task->state, "submitting");
  EXPECT_EQ(scene.video_task->error, kTaskRequestUnconfirmed);
  EXPECT_FALSE(scene.video_task->ticket);

  // Both ways on are closed: a new job finds the task still active, and a resume has no ticket to
  // follow. Neither sends a request, so the count below stays at 1.
  EXPECT_EQ(run_job(job(project, connection)), kSceneVideoTaskActive);
  EXPECT_EQ(run_job(job(project, connection, "a river at dawn", true)),
            kEarlierVideoSubmitUnconfirmed);
  EXPECT_EQ(requests_to(peer, "POST", "/tasks"), 1u);
  EXPECT_EQ(stages(), (std::vector<std::string>{"submitting", "submitting"}));
}

// A 401 is a definite answer: no task exists at the provider. The stored task becomes "failed",
// and that frees the scene for another submit.
TEST_F(AiVideoSceneJob, a_refused_submit_fails_and_a_new_job_submits_again) {
  ProviderPeer peer(temp.path(),
                    json::Value::array({
                        route("POST", "/tasks", "", 401),
                        route("POST", "/tasks", R"({"id":"g2"})"),
                        status_route("g2", "succeeded", true, "/files/g2.mp4"),
                        video_file_route("/files/g2.mp4"),
                    }),
                    {"127.0.0.1:0"});
  const std::string connection = save_connection(peer);
  const AiProject project = save_project();
  EXPECT_EQ(run_job(job(project, connection)), "视频 API Key 无效或无权限");
  EXPECT_EQ(stored_scene(project).video_task->state, "failed");
  // A failed task can't be resumed, even with the same inputs. The resume sends nothing, so the
  // two submits counted below are the refused one and that of the new job.
  EXPECT_EQ(run_job(job(project, connection, "a river at dawn", true)), kResumedTaskEnded);
  EXPECT_EQ(run_job(job(project, connection)).substr(0, 9), "revision ");
  EXPECT_EQ(requests_to(peer, "POST", "/tasks"), 2u);
  // The prompt equals the scene's visual.
  EXPECT_FALSE(stored_scene(project).video_stale);
}

// The request can't be built because its reference image is refused. Since nothing was sent, the
// outcome is certain and the task ends as "failed" instead of staying at "submitting".
TEST_F(AiVideoSceneJob, a_submission_refused_before_sending_fails_without_blocking_the_scene) {
  ProviderPeer peer(temp.path(), finished_task("g3"), {"127.0.0.1:0"});
  // The template fragment begins with a comma because it is added behind other members of a JSON
  // object.
  const std::string connection = save_connection(
      peer, R"(,"bodyTemplate":{"p":"${PROMPT}","refs":"${REFERENCE_IMAGES}"})",
      {{"allowLocalAi", true}, {"videoRequest", {{"referenceImages", {"sketch.png"}}}}});
  const AiProject project = save_project();
  EXPECT_EQ(run_job(job(project, connection)), kReferenceMediaInvalid);
  const AiScene scene = stored_scene(project);
  EXPECT_EQ(scene.video_task->state, "failed");
  EXPECT_EQ(scene.video_task->error, kReferenceMediaInvalid);
  // "submitting" is announced before the request is built, so it appears even though the peer
  // hears nothing.
  EXPECT_EQ(stages(), (std::vector<std::string>{"submitting", "failed"}));
  EXPECT_TRUE(peer.records().empty());
}

TEST_F(AiVideoSceneJob, a_resume_after_a_restart_follows_the_stored_ticket) {
  // The first run submits and then gets a 503 on its first query. The routes after that serve the
  // resumed run.
  ProviderPeer peer(temp.path(),
                    json::Value::array({
                        route("POST", "/tasks", R"({"id":"g4"})"),
                        route("GET", "/tasks/g4", "", 503),
                        status_route("g4", "processing"),
                        status_route("g4", "succeeded", true, "/files/g4.mp4"),
                        video_file_route("/files/g4.mp4"),
                    }),
                    {"127.0.0.1:0"});
  const std::string connection = save_connection(peer);
  const AiProject project = save_project();
  const std::string unavailable = "视频服务请求失败（HTTP 503）；供应商响应已隐藏，避免泄露凭据";
  EXPECT_EQ(run_job(job(project, connection)), unavailable);
  VideoTask stored = *stored_scene(project).video_task;
  // A failed query leaves the state and the ticket as they were and adds only the error. That is
  // what makes the task resumable.
  EXPECT_EQ(stored.state, "queued");
  EXPECT_EQ(stored.error, unavailable);

  // Other inputs are another task; the same ones continue it without a submit.
  EXPECT_EQ(run_job(job(project, connection, "another prompt", true)), kNoResumableVideoTask);
  VideoJobArguments resumed = job(project, connection, "a river at dawn", true);
  // Copied first, because the arguments are moved into the job on the next line.
  const std::string resumed_id = resumed.job_id;
  EXPECT_EQ(run_job(std::move(resumed)).substr(0, 9), "revision ");
  EXPECT_EQ(requests_to(peer, "POST", "/tasks"), 1u);
  const AiScene scene = stored_scene(project);
  // The resumed task takes the id of the new job and drops the old error, while the fingerprint of
  // its inputs stays the same.
  EXPECT_EQ(scene.video_task->job_id, resumed_id);
  EXPECT_FALSE(scene.video_task->error);
  EXPECT_EQ(scene.video_task->input_fingerprint, stored.input_fingerprint);
  // One list for all runs so far. "submitting" appears once, since the resumed run starts from the
  // ticket at "queued".
  EXPECT_EQ(stages(), (std::vector<std::string>{"submitting", "queued", "queued", "queued",
                                                "processing", "downloading", "ready|-"}));

  // A ready task resumed answers its revision and asks nobody.
  const std::size_t asked = peer.records().size();
  // The answer names the file already stored in the scene, so resuming a finished task is harmless
  // to repeat.
  EXPECT_EQ(run_job(job(project, connection, "a river at dawn", true)),
            "revision " + std::filesystem::path(scene.video_path->text()).filename().string());
  EXPECT_EQ(peer.records().size(), asked);
}

TEST_F(AiVideoSceneJob, two_scenes_of_one_project_run_side_by_side) {
  ProviderPeer peer(temp.path(),
                    json::Value::array({
                        route("POST", "/tasks", R"({"id":"a1"})"),
                        route("POST", "/tasks", R"({"id":"b1"})"),
                        status_route("a1", "succeeded", true, "/files/a1.mp4"),
                        status_route("b1", "succeeded", true, "/files/b1.mp4"),
                        video_file_route("/files/a1.mp4"),
                        video_file_route("/files/b1.mp4"),
                    }),
                    {"127.0.0.1:0"});
  const std::string connection = save_connection(peer);
  const AiProject project = save_project(2);
  // A coroutine lambda without captures: the arguments are taken by value and live in its frame,
  // while app and context are fixture members that outlast the run.
  auto both = [](shell::AppHandle& app, VideoJobArguments first, VideoJobArguments second,
                 const VideoJobContext& context) -> asio::awaitable<std::string> {
    using namespace asio::experimental::awaitable_operators;
    // The operator runs both jobs at once and waits for both. A failed job comes back as an error
    // value, not an exception, so it doesn't cancel the other one.
    auto [one, two] = co_await (run_video_job(app, std::move(first), context, {}) &&
                                run_video_job(app, std::move(second), context, {}));
    co_return std::string(one ? "ok" : one.error().message) + " " +
        (two ? "ok" : two.error().message);
  };
  EXPECT_EQ(run(both(app, job(project, connection, "x", false, 0),
                     job(project, connection, "y", false, 1), context)),
            "ok ok");
  const AiScene first = stored_scene(project, 0);
  const AiScene second = stored_scene(project, 1);
  EXPECT_EQ(first.video_task->state, "ready");
  EXPECT_EQ(second.video_task->state, "ready");
  // Either scene may submit first, so which one gets a1 and which b1 is open. The test asks only
  // that the ids differ and that each prompt stays with its scene.
  EXPECT_NE(first.video_task->ticket->provider_job_id, second.video_task->ticket->provider_job_id);
  EXPECT_EQ(first.video_revisions.at(0).source_text, "x");
  EXPECT_EQ(second.video_revisions.at(0).source_text, "y");
}

// Time stands still, so the pause never ends by itself: the stop alone wakes the wait, which asks
// the provider to cancel and records it before the job answers.
TEST_F(AiVideoSceneJob, a_stop_ends_the_pause_at_once_and_cancels_at_the_provider) {
  ProviderPeer peer(temp.path(),
                    json::Value::array({
                        route("POST", "/tasks", R"({"id":"s1"})"),
                        status_route("s1", "processing", true),
                        route("DELETE", "/tasks/s1/cancel", "", 204),
                    }),
                    {"127.0.0.1:0"});
  // This clock lets sleepers wait instead of moving on by itself. The context points at a local
  // object, so the job must end before the test returns; ended.get() sees to that.
  async::ManualTime waiting(async::ManualTime::Sleeps::wait);
  context.timing.time = &waiting;
  const std::string connection = save_connection(peer);
  const AiProject project = save_project();
  VideoJobArguments arguments = job(project, connection);
  // Copied before the other thread moves the arguments away.
  const std::string job_id = arguments.job_id;
  // The job blocks its caller until it ends, so it runs on a second thread while this one stops
  // it.
  auto ended = std::async(std::launch::async, [&] { return run_job(std::move(arguments)); });
  // Waits until the job is really in its pause. An earlier stop would hit the submit or the query
  // and test another path.
  ASSERT_TRUE(async::testing::eventually([&] { return waiting.sleeper_count() == 1; }));
  EXPECT_TRUE(environment.jobs->video.cancel(job_id));
  EXPECT_EQ(ended.get(), video_cancel_result::requested);
  EXPECT_EQ(waiting.deadlines().size(), 1u) << "one pause, cut short";
  EXPECT_EQ(requests_to(peer, "DELETE", "/tasks/s1/cancel"), 1u);
  const AiScene scene = stored_scene(project);
  EXPECT_EQ(scene.video_task->state, "cancelled");
  // The outcome of the cancel is stored twice, as cancel result and as error, and it also follows
  // the state in the last announced stage.
  EXPECT_EQ(scene.video_task->cancel_result, video_cancel_result::requested);
  EXPECT_EQ(scene.video_task->error, video_cancel_result::requested);
  EXPECT_EQ(stages().back(), "cancelled|" + std::string(video_cancel_result::requested));
  // The same id was accepted while the job ran. Once the job has ended there is nothing left to
  // stop, so the answer is false.
  EXPECT_FALSE(environment.jobs->video.cancel(job_id));
}

TEST_F(AiVideoSceneJob, each_cancel_answer_becomes_its_cancel_result) {
  // One provider behaviour: the answer to the status query, the answer to the cancel request if
  // one is scripted, and the result expected from the two.
  struct Case {
    json::Value status;
    std::optional<int> cancel_status;
    std::string_view result;
  };
  // The status is asked first. A finished task needs no cancel, and an unreadable status leaves
  // the outcome unconfirmed, so neither case scripts one. Otherwise the cancel answer decides: 200
  // is requested, 409 unsupported and 500 unconfirmed.
  const Case cases[] = {
      {status_route("c1", "processing"), 200, video_cancel_result::requested},
      {status_route("c1", "succeeded"), std::nullopt, video_cancel_result::already_finished},
      {status_route("c1", "queued"), 409, video_cancel_result::unsupported},
      {status_route("c1", "queued"), 500, video_cancel_result::unconfirmed},
      {route("GET", "/tasks/c1", "", 500), std::nullopt, video_cancel_result::unconfirmed},
  };
  const AiProject project = save_project();
  for (const Case& one : cases) {
    json::Value script = json::Value::array({one.status});
    if (one.cancel_status)
      script.push_back(route("DELETE", "/tasks/c1/cancel", "", *one.cancel_status));
    // Each case has its own peer and so its own origin, which is why the connection, the adapter
    // and the ticket are made anew inside the loop.
    ProviderPeer peer(temp.path(), script, {"127.0.0.1:0"});
    const std::string connection = save_connection(peer);
    auto provider = resolve_enabled_provider(connection, environment);
    ASSERT_TRUE(provider.has_value());
    auto backend = video_adapter_for_provider(provider->profile, provider->api_key);
    ASSERT_TRUE(backend.has_value());
    const VideoAdapter& adapter = std::get<VideoAdapter>(*backend);
    auto urls = provider_task_url(adapter, "c1");
    const VideoTicket ticket{"c1", urls->status.href(), urls->status.href(), urls->cancel->href()};
    // The wait updates this task in place, so the checks below can read the outcome from it as
    // well as from the stored scene.
    VideoTask task{"j", connection, "f", "processing", ticket, std::nullopt, std::nullopt};
    // A stop requested before the wait began is honoured before the first query.
    async::StopSource stopped;
    stopped.request_stop();
    const async::StopToken stop = stopped.token();
    // The ids name a scene that is really stored; the last check of the loop reads the result back
    // from there.
    const VideoWaitScene scene{project.id, project.scenes[0].id, "16:9", "p"};
    const std::string ended = wait_text(*provider, stop, *backend, ticket, task, scene);
    EXPECT_EQ(ended, one.result);
    EXPECT_EQ(task.state, "cancelled");
    EXPECT_EQ(task.cancel_result, one.result);
    // The result has to agree in three places: the returned text, the task in memory and the task
    // in the stored scene.
    EXPECT_EQ(stored_scene(project).video_task->cancel_result, one.result);
  }
}

TEST_F(AiVideoSceneJob, the_time_limit_keeps_the_task_for_a_resume) {
  // One scripted status serves all the queries of this test, so the task never finishes by itself.
  ProviderPeer peer(temp.path(),
                    json::Value::array({
                        route("POST", "/tasks", R"({"id":"t1"})"),
                        status_route("t1", "running", true),
                    }),
                    {"127.0.0.1:0"});
  const std::string connection =
      save_connection(peer, R"(,"pollIntervalSeconds":10,"timeoutSeconds":30)");
  const AiProject project = save_project();
  EXPECT_EQ(run_job(job(project, connection)), kVideoStillRunning);
  // Queries at 0, 10, 20 and 30 seconds; the last reaches the limit.
  EXPECT_EQ(requests_to(peer, "GET", "/tasks/t1"), 4u);
  const AiScene scene = stored_scene(project);
  // Running out of time is an error but not an end: the state stays "processing" and the ticket is
  // kept, so a later job can pick the task up again.
  EXPECT_EQ(scene.video_task->state, "processing");
  EXPECT_EQ(scene.video_task->error, kVideoStillRunning);
  EXPECT_TRUE(scene.video_task->ticket);
}

TEST_F(AiVideoSceneJob, a_zero_interval_still_pauses_a_second) {
  // The first answer forces one pause and the second ends the wait, so exactly one deadline is
  // left to measure.
  ProviderPeer peer(temp.path(),
                    json::Value::array({
                        route("GET", "/api/v1/tasks/w1", R"({"output":{"task_status":"RUNNING"}})"),
                        route("GET", "/api/v1/tasks/w1", R"({"output":{"task_status":"FAILED"}})"),
                    }),
                    {"127.0.0.1:0"});
  const AiProject project = save_project();
  ProviderProfile profile;
  profile.protocol = "wan-video";
  profile.base_url = origin(peer);
  profile.video_model = "wan2.7";
  profile.model_metadata = {{"allowLocalAi", true}};
  auto backend = video_adapter_for_provider(profile, "sk-peer-key");
  // Never checked on a native protocol: a zero interval reaches the wait as it is.
  profile.video_config = peer_task_mapping();
  profile.video_config->poll_interval_seconds = 0;
  // Made after the interval has been set to zero, so the wait gets the profile with that value.
  const ResolvedProvider provider(profile, "sk-peer-key");
  ASSERT_TRUE(backend.has_value()) << backend.error().message;
  const std::string o = origin(peer);
  const VideoTicket ticket{"w1", o + "/api/v1/tasks/w1", o + "/api/v1/tasks/w1", std::nullopt};
  VideoTask task{"j", "p", "f", "queued", ticket, std::nullopt, std::nullopt};
  const async::StopToken stop;
  const VideoWaitScene scene{project.id, project.scenes[0].id, "16:9", "p"};
  // Deadlines are points in time, so the start is noted to work out the length of the pause.
  const auto start = time.now();
  const std::string ended = wait_text(provider, stop, *backend, ticket, task, scene);
  EXPECT_EQ(ended, kProviderVideoFailed);
  // One pause, of a second.
  const auto deadlines = time.deadlines();
  ASSERT_EQ(deadlines.size(), 1u);
  EXPECT_EQ(deadlines[0] - start, 1s);
  EXPECT_EQ(stages(), (std::vector<std::string>{"processing", "failed"}));
}

TEST_F(AiVideoSceneJob, arguments_and_the_fingerprint_of_advanced_inputs) {
  ProviderPeer peer(temp.path(), json::Value::array({route("POST", "/tasks", "", 422)}),
                    {"127.0.0.1:0"});
  const std::string connection =
      save_connection(peer, R"(,"bodyTemplate":{"p":"${PROMPT}","seed":"${SEED}"})",
                      {{"allowLocalAi", true}, {"videoRequest", {{"seed", 7}}}});
  const AiProject project = save_project();
  // A valid id that belongs to no connection. Its error therefore shows that a job got past the
  // argument check.
  const std::string nobody = Uuid::new_v4().to_string();
  // The longest prompt passes the argument check and reaches the connection lookup.
  EXPECT_EQ(run_job(job(project, nobody, std::string(8000, 'p'))), "请配置并启用当前 AI 模型");
  // 8001 characters is one over the longest prompt. The second prompt is blank, and its last
  // character is an ideographic space, so trimming ASCII blanks alone would let it through.
  for (const std::string& prompt : {std::string(8001, 'p'), std::string(" \n\t\u3000")})
    EXPECT_EQ(run_job(job(project, nobody, prompt)), kVideoJobArgumentsInvalid);
  VideoJobArguments bad_id = job(project, connection);
  // Not a UUID, so it fails the argument check. The fresh UUID below has the right form and fails
  // later, when the scene is looked up.
  bad_id.scene_id = "scene-1";
  EXPECT_EQ(run_job(std::move(bad_id)), kVideoJobArgumentsInvalid);
  VideoJobArguments missing_scene = job(project, connection);
  missing_scene.scene_id = Uuid::new_v4().to_string();
  EXPECT_EQ(run_job(std::move(missing_scene)), kVideoSceneMissing);
  // None of the refusals above announced a stage; they all came before the task was recorded.
  EXPECT_TRUE(app.events().empty());

  // The provider refuses the submit with a 422, but the task and its fingerprint were stored
  // before that, which is all the checks below need.
  EXPECT_EQ(run_job(job(project, connection)), "视频请求参数不兼容或任务生成失败");
  // Rebuilds by hand the request the job is expected to make. The seed comes from the connection's
  // videoRequest settings, not from the job's arguments.
  VideoGenerationRequest request;
  request.prompt = "a river at dawn";
  request.model = "m1";
  request.aspect_ratio = "16:9";
  request.duration = 5;
  request.seed = 7;
  // The fingerprint covers connection, protocol and model as well as the request. A change in any
  // of them gives another digest, and a resume no longer matches.
  std::string digested = connection + ":generic-video:m1";
  write_video_generation_request_compact(request, digested);
  EXPECT_EQ(stored_scene(project).video_task->input_fingerprint, crypto::sha256_hex(digested));
  // "${SEED}" is quoted in the template but is sent as the number 7, while the prompt stays a
  // string.
  EXPECT_EQ(ProviderPeer::body_of(peer.records().at(0)), R"({"p":"a river at dawn","seed":7})");
}

} // namespace
} // namespace kavro::ai

/*
 * Pins the rules around video generation jobs: how long to wait between polls, how a job's inputs
 * become a fingerprint, when a stored task may be picked up again, which error texts count as a
 * provider's refusal, and how running jobs exclude each other. The fingerprint links the first
 * groups: advanced parameters change the request, the request and the scene's values are hashed,
 * and the hash decides whether a stored task belongs to the same inputs. The registry tests work
 * on job tables instead, where a guard keeps its scene and id taken until it is destroyed.
 */
#include "ai/tasks/task_transport.hpp"
#include "ai/video/detail/video_wait.hpp"
#include "ai/video/scene_video_job.hpp"
#include "ai/video/video_job_registry.hpp"
#include "core/crypto.hpp"
#include "core/json/reader.hpp"
#include "core/uuid.hpp"
#include "tests/device/local_devices_support.hpp"

#include <gtest/gtest.h>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::ai {
namespace {

// The expected pause is the interval times a step that rises by one for every ten pauses, and the
// result is capped at 120 seconds. The step itself stops at four, so a short interval never
// reaches the cap.
TEST(AiVideoWaitSchedule, pauses_grow_by_tens_and_stop_at_two_minutes) {
  struct Case {
    std::uint64_t interval;
    std::uint32_t pause;
    std::uint64_t seconds;
  };
  // With interval 2, pause 9 gives 2 * 1 = 2, pause 10 gives 2 * 2 = 4, and pause 30 and far
  // beyond give 2 * 4 = 8. With interval 40, pause 30 would give 160 and is cut to 120. An
  // interval above 120 is cut from the first pause on.
  const Case cases[] = {
      {2, 1, 2},     {2, 9, 2},
      {2, 10, 4},    {2, 19, 4},
      {2, 20, 6},    {2, 29, 6},
      {2, 30, 8},    {2, 4'000'000'000u, 8},
      {40, 9, 40},   {40, 10, 80},
      {40, 19, 80},  {40, 20, 120},
      {40, 30, 120}, {120, 1, 120},
      {121, 1, 120}, {std::numeric_limits<std::uint64_t>::max(), 30, 120},
  };
  for (const Case& one : cases)
    EXPECT_EQ(video_poll_pause_seconds(one.interval, one.pause), one.seconds)
        << one.interval << " s, pause " << one.pause;
}

// A missing video configuration and a default one must agree on 2 seconds. Only an explicit zero
// is raised, to 1, so polling cannot turn into a loop without pauses.
TEST(AiVideoWaitSchedule, interval_is_at_least_one_second) {
  ProviderProfile profile;
  EXPECT_EQ(video_poll_interval_seconds(profile), 2u);
  profile.video_config.emplace();
  EXPECT_EQ(video_poll_interval_seconds(profile), 2u);
  for (const auto& [configured, used] :
       {std::pair<std::uint64_t, std::uint64_t>{0, 1}, {1, 1}, {40, 40}}) {
    profile.video_config->poll_interval_seconds = configured;
    EXPECT_EQ(video_poll_interval_seconds(profile), used) << configured;
  }
}

TEST(AiVideoJobRules, fingerprint_vector_and_inputs_that_change_it) {
  // The literal digest fixes the hashed form itself. Comparing two calls, as below, would still
  // pass if the layout changed, yet stored tasks would then stop matching their inputs.
  EXPECT_EQ(basic_input_fingerprint("1:x:", "abc", "16:9", 5),
            "0d1eab76b9e9e78501103825fcb30c27e777444f0a1fb6305d315023e0c58826");
  const std::string base = basic_input_fingerprint("p:wan-video:m", "prompt", "16:9", 5);
  EXPECT_EQ(basic_input_fingerprint("p:wan-video:m", "prompt", "16:9", 5), base);
  for (const std::string& changed : {basic_input_fingerprint("q:wan-video:m", "prompt", "16:9", 5),
                                     basic_input_fingerprint("p:ark:m", "prompt", "16:9", 5),
                                     basic_input_fingerprint("p:wan-video:n", "prompt", "16:9", 5),
                                     basic_input_fingerprint("p:wan-video:m", "prompt.", "16:9", 5),
                                     basic_input_fingerprint("p:wan-video:m", "prompt", "9:16", 5),
                                     basic_input_fingerprint("p:wan-video:m", "prompt", "16:9", 6)})
    EXPECT_NE(changed, base);
}

// The prompt, ratio and duration here equal the scene values passed to the fingerprint calls
// below, so any difference in a result comes from the advanced parameters alone.
VideoGenerationRequest scene_request() {
  VideoGenerationRequest request;
  request.prompt = "a river";
  request.model = "m1";
  request.aspect_ratio = "16:9";
  request.duration = 5;
  return request;
}

TEST(AiVideoJobRules, advanced_parameters_and_the_fingerprint_form) {
  struct Case {
    std::string_view video_request;
    std::string_view error;
  };
  // Three kinds of refusal: fields the scene decides (model, ratio, prompt), even beside a valid
  // seed; JSON that is not an object; and values of the wrong type or range. A null duration is
  // unreadable, not the same as leaving it out.
  const Case refusals[] = {
      {R"({"model":"other"})", kVideoAdvancedOverrides},
      {R"({"seed":1,"aspectRatio":"1:1"})", kVideoAdvancedOverrides},
      {R"({"prompt":"x"})", kVideoAdvancedOverrides},
      {R"([1])", kVideoAdvancedNotObject},
      {R"(null)", kVideoAdvancedNotObject},
      {R"({"seed":"7"})", kVideoAdvancedUnreadable},
      {R"({"seed":-1})", kVideoAdvancedUnreadable},
      {R"({"duration":1.5})", kVideoAdvancedUnreadable},
      {R"({"duration":null})", kVideoAdvancedUnreadable},
  };
  for (const Case& one : refusals) {
    auto applied =
        apply_advanced_video_parameters(scene_request(), *json::parse(one.video_request));
    ASSERT_FALSE(applied.has_value()) << one.video_request;
    EXPECT_EQ(applied.error().message, one.error) << one.video_request;
  }

  auto unchanged = apply_advanced_video_parameters(scene_request(), *json::parse(R"({})"));
  ASSERT_TRUE(unchanged.has_value());
  EXPECT_EQ(*unchanged, scene_request());
  // An unknown key is no error and leaves no trace: the request stays equal to the scene's, so it
  // cannot alter the fingerprint either.
  auto unknown_dropped =
      apply_advanced_video_parameters(scene_request(), *json::parse(R"({"style":"noir"})"));
  ASSERT_TRUE(unknown_dropped.has_value()) << unknown_dropped.error().message;
  EXPECT_EQ(*unknown_dropped, scene_request());

  auto seeded = apply_advanced_video_parameters(
      scene_request(), *json::parse(R"({"seed":7,"negativePrompt":"no rain"})"));
  ASSERT_TRUE(seeded.has_value());
  EXPECT_EQ(seeded->seed, 7u);
  EXPECT_EQ(seeded->negative_prompt, "no rain");
  // Rebuilds the full form by hand: the key, directly followed by the compact request, hashed with
  // SHA-256. A seed or negative prompt selects this form, since the basic one has no place for
  // them.
  std::string compact = "p:wan-video:m1";
  write_video_generation_request_compact(*seeded, compact);
  EXPECT_EQ(video_input_fingerprint("p:wan-video:m1", *seeded, "a river", "16:9", 5),
            crypto::sha256_hex(compact));

  // Only the duration changed: the basic form, with the scene's own duration.
  auto longer =
      apply_advanced_video_parameters(scene_request(), *json::parse(R"({"duration":10})"));
  ASSERT_TRUE(longer.has_value());
  EXPECT_EQ(longer->duration, 10u);
  // The 10 seconds in the request do not enter this hash; the last argument, 5, does.
  EXPECT_EQ(video_input_fingerprint("p:wan-video:m1", *longer, "a river", "16:9", 5),
            basic_input_fingerprint("p:wan-video:m1", "a river", "16:9", 5));
}

TEST(AiVideoJobRules, resumable_tasks_and_active_states) {
  const VideoJobInputs inputs{"f-new", "wan-video", "p1", "prompt", "16:9", 5};
  // Every task starts as queued; the second half of the test overwrites the state, while the
  // resume checks vary only provider and fingerprint.
  auto task = [](std::string provider, std::string fingerprint) {
    return std::optional<VideoTask>(VideoTask{"j", std::move(provider), std::move(fingerprint),
                                              "queued", std::nullopt, std::nullopt, std::nullopt});
  };
  // A fingerprint keyed by the provider alone, without the protocol and model that the longer keys
  // above carry.
  const std::string bare = basic_input_fingerprint("p1", "prompt", "16:9", 5);
  EXPECT_FALSE(find_resumable_video_task(std::nullopt, inputs));
  // An equal fingerprint is enough, even when the task names another provider.
  EXPECT_TRUE(find_resumable_video_task(task("other", "f-new"), inputs));
  EXPECT_FALSE(find_resumable_video_task(task("p1", "f-old"), inputs));
  EXPECT_FALSE(find_resumable_video_task(task("p1", bare), inputs));
  VideoJobInputs fal = inputs;
  // Only this protocol, of the two tried, also accepts the bare fingerprint, and then the task's
  // provider must match as well: p1 resumes, p2 does not, though the hash is the same.
  fal.protocol = "fal-kling";
  EXPECT_TRUE(find_resumable_video_task(task("p1", bare), fal));
  EXPECT_FALSE(find_resumable_video_task(task("p2", bare), fal));

  // States are compared exactly, so a different case or an empty state counts as inactive, like
  // the finished ones.
  for (const auto& [state, active] : {std::pair<std::string, bool>{"submitting", true},
                                      {"queued", true},
                                      {"processing", true},
                                      {"downloading", true},
                                      {"ready", false},
                                      {"failed", false},
                                      {"cancelled", false},
                                      {"Queued", false},
                                      {"", false}}) {
    auto stored = task("p1", "f");
    stored->state = state;
    EXPECT_EQ(is_video_task_active(stored), active) << state;
  }
  EXPECT_FALSE(is_video_task_active(std::nullopt));
}

// The check sees only the message text, so the text writer and the recogniser must change
// together. Timeouts, conflicts and server errors stay outside, because they do not settle whether
// the provider took the job.
TEST(AiVideoJobRules, provider_rejections_are_the_refusal_statuses) {
  for (std::uint16_t status : {400, 401, 402, 403, 404, 422, 429})
    EXPECT_TRUE(is_provider_rejection(video_status_error_text(status))) << status;
  for (std::uint16_t status : {405, 408, 409, 500, 502, 503})
    EXPECT_FALSE(is_provider_rejection(video_status_error_text(status))) << status;
  // This message says that the request was not confirmed and must not be submitted again; treating
  // it as a refusal would invite a second submission.
  EXPECT_FALSE(is_provider_rejection("NETWORK_ERROR：服务请求未确认，请核对原任务，不要重复提交"));
  // Wording about a bad API key is not enough without the form that the status texts have.
  EXPECT_FALSE(is_provider_rejection("视频 API Key 无效或无权限。"));
}

TEST(AiVideoJobRegistry, one_job_per_scene_and_per_id) {
  async::JobTable jobs;
  const std::string project = Uuid::new_v4().to_string();
  const std::string other_project = Uuid::new_v4().to_string();
  const std::string scene = Uuid::new_v4().to_string();
  const std::string first_id = Uuid::new_v4().to_string();
  auto first = register_video_job(jobs, first_id, project, scene);
  ASSERT_TRUE(first.has_value());

  struct Refused {
    const char* what;
    std::string job_id;
    std::string scene_id;
    std::string_view text;
  };
  // A running scene is told before a running id: the scene is what the user resubmits.
  for (const Refused& refused : std::vector<Refused>{
           {"same scene", Uuid::new_v4().to_string(), scene, kSceneVideoJobRunning},
           // The same id for another scene would take over the running job's entry.
           {"same id", first_id, Uuid::new_v4().to_string(), kVideoJobIdRunning},
           {"same id and scene", first_id, scene, kSceneVideoJobRunning}}) {
    // A refused registration must leave the running job untouched; the cancel calls below still
    // reach the first guard's token.
    auto again = register_video_job(jobs, refused.job_id, project, refused.scene_id);
    ASSERT_FALSE(again.has_value()) << refused.what;
    EXPECT_EQ(again.error().message, refused.text) << refused.what;
  }

  const std::string second_id = Uuid::new_v4().to_string();
  // The scene is taken per project, so the same scene id under another project is free.
  auto other = register_video_job(jobs, second_id, other_project, scene);
  ASSERT_TRUE(other.has_value());

  // Cancelling only requests a stop. The entry stays until its guard ends, which is why a second
  // cancel also finds it.
  EXPECT_TRUE(jobs.cancel(first_id));
  EXPECT_TRUE(jobs.cancel(first_id));
  EXPECT_TRUE(first->stop_token().stop_requested());
  EXPECT_FALSE(other->stop_token().stop_requested());
  EXPECT_FALSE(jobs.cancel(Uuid::new_v4().to_string()));

  { async::JobGuard ended = std::move(*first); }
  // The block above destroyed the guard that had taken over the registration, so the id is unknown
  // again and both id and scene can be reused.
  EXPECT_FALSE(jobs.cancel(first_id));
  auto again = register_video_job(jobs, first_id, project, scene);
  ASSERT_TRUE(again.has_value());

  // The other scene's job, once ended, frees its scene and its id alike.
  { async::JobGuard ended = std::move(*other); }
  auto newer = register_video_job(jobs, second_id, other_project, scene);
  ASSERT_TRUE(newer.has_value());
  // The reused id must lead to the new job's token, not to the ended one's, and must leave the job
  // in the other project running.
  EXPECT_TRUE(jobs.cancel(second_id));
  EXPECT_TRUE(newer->stop_token().stop_requested());
  EXPECT_FALSE(again->stop_token().stop_requested());
}

TEST(AiVideoJobRegistry, copies_of_an_environment_share_its_jobs_and_a_new_one_has_its_own) {
  const AiServiceEnvironment environment{device::testing::test_local_devices()};
  const AiServiceEnvironment copy = environment;
  const AiServiceEnvironment other{device::testing::test_local_devices()};
  const std::string job_id = Uuid::new_v4().to_string();
  const std::string project = Uuid::new_v4().to_string();
  const std::string scene = Uuid::new_v4().to_string();
  auto job = register_video_job(environment.jobs->video, job_id, project, scene);
  ASSERT_TRUE(job.has_value());

  // The command that cancels holds a copy of the environment the job was started with.
  EXPECT_TRUE(copy.jobs->video.cancel(job_id));
  EXPECT_TRUE(job->stop_token().stop_requested());
  // The job has already been asked to stop, yet it still holds its scene, because its guard is
  // alive.
  EXPECT_EQ(register_video_job(copy.jobs->video, Uuid::new_v4().to_string(), project, scene)
                .error()
                .message,
            kSceneVideoJobRunning);
  // Another environment (another test's, say) neither sees the job nor is blocked by its scene.
  EXPECT_FALSE(other.jobs->video.cancel(job_id));
  EXPECT_TRUE(register_video_job(other.jobs->video, job_id, project, scene).has_value());
  // Video and async media jobs sit in separate tables: the id is still registered for video but
  // unknown here.
  EXPECT_FALSE(environment.jobs->async_media.cancel(job_id));
}

} // namespace
} // namespace kavro::ai

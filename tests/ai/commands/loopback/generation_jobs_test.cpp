/*
 * Runs image and speech generation jobs against a scripted loopback provider and checks what a
 * cancel, a failure or a success leaves behind: the reply, the project document, the asset folders
 * and the image task record. Where a running command is cancelled, the test first waits until the
 * peer's log or the disk shows how far the job has come, then sends the cancel with the same job
 * id. Two tests go below the commands: they spawn `run_generation_job` on the runtime with job
 * tables of their own, so they can look into the registry while and after a job runs.
 */
#include "ai/commands/detail/generation_jobs.hpp"
#include "ai/media/detail/async_image_task.hpp"
#include "ai/media/detail/image_task.hpp"
#include "core/async/notify.hpp"
#include "tests/ai/media/loopback/generation_fixture.hpp"
#include "tests/core/async/support.hpp"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>

namespace kavro::ai {
namespace {

namespace stdfs = std::filesystem;

using namespace std::chrono_literals;
using testing::kCanaryKey;
using testing::png_bytes;

class AiJobs : public testing::GenerationFixture {
protected:
  AiJobs() { register_commands(); }

  // Hands back the whole reply, not a bool, because three outcomes have to be told apart: "true"
  // for a job that was stopped, "false" for an id no job holds, and an error for an id that is not
  // a UUID.
  shell::Reply cancel(const std::string& job_id) {
    return call("ai_cancel_job", json::Value{{"jobId", job_id}});
  }

  // A "generic-media" connection whose tasks live at the peer's "/api/tasks".
  ProviderProfile media_connection(const testing::ProviderPeer& peer,
                                   std::vector<std::string> capabilities = {"image"}) {
    ProviderProfile profile = stored_connection(peer, "generic-media", std::move(capabilities));
    // The endpoints are relative to the connection's base, so `tasks` reaches the peer as
    // "/api/tasks". The id read at "/id" in the create reply fills `{id}`: a reply of {"id":"t1"}
    // leads to polls of "/api/tasks/t1" and a fetch from "/api/tasks/t1/result". The routes in the
    // tests below must match these paths.
    auto mapping = json::read_record<GenericVideoConfig>(
        R"({"submitEndpoint":"tasks","statusEndpoint":"tasks/{id}",)"
        R"("cancelEndpoint":"tasks/{id}/cancel","cancelMethod":"POST","idPointer":"/id",)"
        R"("statusPointer":"/status","resultPointer":"/url","resultEndpoint":"tasks/{id}/result",)"
        R"("resultResponseType":"binary","modelField":"model","promptField":"prompt",)"
        R"("ratioField":"ratio","durationField":"duration"})");
    EXPECT_TRUE(mapping.has_value()) << (mapping ? "" : mapping.error().message);
    profile.video_config = *mapping;
    return store(std::move(profile));
  }

  // Reads the record from disk, so it shows what a later job would find. The answer is empty when
  // no path can be formed or no file is there, so callers assert it before they look at the state.
  std::optional<ImageTask> task_record(const std::string& scene, const std::string& provider) {
    const auto path = image_task_file(folder_of(made.id), scene, provider);
    if (!path || !stdfs::exists(*path))
      return std::nullopt;
    return read_image_task(kavro::testing::read_file(*path));
  }
};

TEST_F(AiJobs, a_cancel_during_a_slow_reply_stops_the_job_and_leaves_the_project_as_it_was) {
  json::Value slow = route("POST", "/api/images/generations", "");
  // The peer announces 100000 bytes but stalls the body, so the job has its request accepted and
  // then hangs while reading. That is the moment the cancel has to reach.
  slow["content_length"] = 100000;
  slow["stall_body"] = true;
  testing::ProviderPeer peer(temp.path(), json::Value::array({slow}), {"127.0.0.1:0"});
  const ProviderProfile connection = stored_connection(peer, "openai-compatible", {"image"});
  const std::string before = document();
  const std::string job_id = Uuid::new_v4().to_string();

  auto generation = start("ai_generate_image", image_args(connection, "a fox", job_id));
  // A request in the peer's log proves that the job is registered and on the network. Without this
  // wait the cancel could come first and find nothing to stop.
  ASSERT_TRUE(async::testing::eventually([&] { return !peer.records().empty(); }));
  const shell::Reply cancelled = cancel(job_id);
  EXPECT_TRUE(cancelled.ok);
  EXPECT_EQ(cancelled.json, "true");
  const shell::Reply answered = generation.get();
  EXPECT_EQ(error_of(answered), kImageJobCancelled);
  // Asked only after `generation.get()`: once the job has answered, its entry is gone and the same
  // id is unknown.
  EXPECT_EQ(cancel(job_id).json, "false");
  EXPECT_EQ(document(), before);
  EXPECT_TRUE(files_in("assets/images").empty());
  EXPECT_TRUE(imports->files().empty());
  expect_no_canary({answered.json});
}

TEST_F(AiJobs, ended_and_unknown_jobs_are_not_found_and_ids_must_be_uuids) {
  testing::ProviderPeer peer(temp.path(), json::Value::array(), {"127.0.0.1:0"});
  const ProviderProfile connection = stored_connection(peer, "openai-compatible", {"image"});
  const std::string job_id = Uuid::new_v4().to_string();
  // The scene id is fresh, so the job ends at the scene lookup. The peer has no routes, and none
  // are needed. The cancel that follows shows that a job which failed early holds its id no
  // longer.
  json::Value missing_scene = image_args(connection, "a fox", job_id);
  missing_scene["sceneId"] = Uuid::new_v4().to_string();
  EXPECT_EQ(error_of(call("ai_generate_image", missing_scene)), "作品中找不到目标镜头");
  EXPECT_EQ(cancel(job_id).json, "false");
  EXPECT_EQ(cancel(Uuid::new_v4().to_string()).json, "false");
  EXPECT_EQ(error_of(cancel("job-7")), kInvalidJobId);
  // A voice-over job whose id is no UUID fails at the generation's own first check.
  EXPECT_EQ(error_of(call("ai_generate_speech", speech_args(connection, "旁白", "nova", "job-8"))),
            "配音文本为空或超过服务商 4096 字符限制");
  EXPECT_EQ(environment.jobs->generations.size(), 0u);
}

TEST_F(AiJobs, a_job_that_breaks_is_logged_and_leaves_no_entry) {
  // The tables belong to this test alone, because the registry is poisoned further down and the
  // fixture's own jobs must not be touched by that.
  AiJobTables tables;
  AiJobRegistry& registry = tables.generations;
  std::vector<std::string> lines;
  // The `co_return` after the throw is never reached, but it makes the lambda a coroutine. The
  // exception therefore comes up when the job awaits the work, not already when `broken()` is
  // called to build the argument.
  const auto broken = []() -> boost::asio::awaitable<Result<AssetRevision>> {
    throw std::runtime_error("disk on fire");
    co_return AssetRevision{};
  };
  // Called from a runtime thread and without a lock on `lines`; the test reads the vector only
  // after `answered.get()`, when the job has ended.
  const auto log = [&lines](std::string_view line) { lines.emplace_back(line); };
  auto answered =
      boost::asio::co_spawn(runtime.executor(),
                            run_generation_job("2b1c9e0a-5d4f-4e57-9a61-0c2d3e4f5a6b",
                                               GenerationKind::speech, broken(), log, registry, {}),
                            boost::asio::use_future);
  // The caller hears the cancel text that belongs to the job's kind, here speech. What was thrown
  // shows up only in the log line, next to the job id.
  EXPECT_EQ(answered.get(), fail(kSpeechJobCancelled));
  EXPECT_EQ(registry.size(), 0u);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("2b1c9e0a-5d4f-4e57-9a61-0c2d3e4f5a6b"), std::string::npos);
  EXPECT_NE(lines[0].find("disk on fire"), std::string::npos);

  // An unusable registry refuses new jobs, without running them, and cancels alike.
  registry.poison_for_test();
  std::atomic<bool> ran = false;
  // The flag is a reference parameter, which is kept in the coroutine frame, so the body does not
  // depend on the lambda object staying alive. It is atomic because a runtime thread would set it.
  const auto fine = [](std::atomic<bool>& ran) -> boost::asio::awaitable<Result<AssetRevision>> {
    ran = true;
    co_return AssetRevision{};
  };
  auto refused =
      boost::asio::co_spawn(runtime.executor(),
                            run_generation_job(Uuid::new_v4().to_string(), GenerationKind::image,
                                               fine(ran), log, registry, {}),
                            boost::asio::use_future);
  EXPECT_EQ(refused.get(), fail(kAiJobsUnavailable));
  // `fine(ran)` has built a coroutine, but its body starts only when awaited, so an untouched flag
  // proves that the refused job never ran its work.
  EXPECT_FALSE(ran);
  EXPECT_EQ(cancel_ai_job(Uuid::new_v4().to_string(), tables), fail(kAiJobsUnavailable));
  // The video jobs and then the asynchronous tasks are asked first, so their jobs are found even
  // then, and stopped.
  for (async::JobTable* table : {&tables.video, &tables.async_media}) {
    // The guard must stay in scope until the checks are done, since the entry lives only as long
    // as it does.
    auto running = table->add(Uuid::new_v4().to_string());
    ASSERT_TRUE(running.has_value());
    EXPECT_EQ(cancel_ai_job(running->id(), tables), Result<bool>(true));
    EXPECT_TRUE(running->cancelled());
  }
}

TEST_F(AiJobs, a_job_can_be_cancelled_from_its_first_step) {
  // However the runtime's threads interleave, the work only starts once its id can be cancelled.
  AiJobTables tables;
  AiJobRegistry& registry = tables.generations;
  const std::string job_id = Uuid::new_v4().to_string();
  // The checks in here are EXPECTs because an ASSERT contains a plain `return`, which a coroutine
  // does not allow.
  const auto first_step = [](AiJobRegistry& registry, AiJobTables& tables,
                             std::string job_id) -> boost::asio::awaitable<Result<AssetRevision>> {
    EXPECT_EQ(registry.size(), 1u);
    const Result<bool> cancelled = cancel_ai_job(job_id, tables);
    EXPECT_EQ(cancelled, Result<bool>(true));
    // Waits only if the cancel was accepted. After a failed one nothing would end the wait, and
    // the test would hang instead of reporting the failure.
    if (cancelled == Result<bool>(true)) {
      async::Notify never; // nothing notifies it: only the abort ends this wait
      co_await never.notified();
    }
    co_return AssetRevision{};
  };
  // All 20 rounds use the same id, to give the threads many chances to interleave differently.
  // Each round must leave the registry empty, or the size check in the next round's first step
  // would count two.
  for (int round = 0; round < 20; ++round) {
    auto answered = boost::asio::co_spawn(runtime.executor(),
                                          run_generation_job(job_id, GenerationKind::image,
                                                             first_step(registry, tables, job_id),
                                                             {}, registry, {}),
                                          boost::asio::use_future);
    EXPECT_EQ(answered.get(), fail(kImageJobCancelled));
    EXPECT_EQ(registry.size(), 0u);
  }
}

TEST_F(AiJobs, an_asynchronous_task_is_submitted_polled_fetched_and_consumed) {
  // Both GET routes share one path and are used in order: the first poll hears "running", the
  // second "succeeded", and only then is the result fetched.
  testing::ProviderPeer peer(
      temp.path(),
      json::Value::array({route("POST", "/api/tasks", R"({"id":"t1"})"),
                          route("GET", "/api/tasks/t1", R"({"status":"running"})"),
                          route("GET", "/api/tasks/t1", R"({"status":"succeeded"})"),
                          binary_route("GET", "/api/tasks/t1/result", png_bytes(70))}),
      {"127.0.0.1:0"});
  const ProviderProfile connection = media_connection(peer);
  const AssetRevision revision = revision_of(call("ai_generate_image", image_args(connection)));
  EXPECT_EQ(kavro::testing::read_file(revision.path.text()), png_bytes(70));
  EXPECT_EQ(stored().scenes[0].image_path, revision.path);
  const auto record = task_record(scene_id(), connection.id);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->state, image_task_state::consumed);
  const auto records = peer.records();
  // One create, two polls and one fetch; a fifth request would mean a repeated submit or a poll
  // after success.
  ASSERT_EQ(records.size(), 4u);
  const auto body = json::parse(testing::ProviderPeer::body_of(records[0])).value();
  EXPECT_EQ(body["model"], "gpt-image-2");
  EXPECT_EQ(body["ratio"], "9:16");
  // The prompt is sent with composition text added after a blank line; only the start is pinned,
  // so the rest of the wording may change.
  EXPECT_TRUE(body["prompt"].get<std::string>().starts_with("a red fox\n\nComposition"));
  expect_no_canary();
}

TEST_F(AiJobs, an_image_job_checks_its_result_as_an_image_whatever_else_the_connection_serves) {
  testing::ProviderPeer peer(
      temp.path(),
      json::Value::array({route("POST", "/api/tasks", R"({"id":"g1"})"),
                          route("GET", "/api/tasks/g1", R"({"status":"succeeded"})"),
                          binary_route("GET", "/api/tasks/g1/result", "GIF89a-animated")}),
      {"127.0.0.1:0"});
  // The connection can also do speech, so a check that went by capabilities could let other media
  // through. The bytes start like a GIF, which is neither PNG nor JPEG.
  const ProviderProfile connection = media_connection(peer, {"image", "tts"});
  EXPECT_EQ(error_of(call("ai_generate_image", image_args(connection))),
            "异步图片结果不是 PNG/JPEG");
  const auto record = task_record(scene_id(), connection.id);
  ASSERT_TRUE(record);
  // The record does not move on when the result is refused, so the provider's ticket is kept.
  EXPECT_EQ(record->state, image_task_state::processing);
  EXPECT_TRUE(files_in("assets/images").empty());
}

TEST_F(AiJobs, a_cancel_reaches_an_asynchronous_task_through_its_own_flag) {
  json::Value running = route("GET", "/api/tasks/t2", R"({"status":"running"})");
  // The running answer is given again and again, so the job cannot finish by itself and only the
  // cancel ends it.
  running["repeat"] = true;
  testing::ProviderPeer peer(
      temp.path(),
      json::Value::array({route("POST", "/api/tasks", R"({"id":"t2"})"), running,
                          route("POST", "/api/tasks/t2/cancel", "{}")}),
      {"127.0.0.1:0"});
  const ProviderProfile connection = media_connection(peer);
  const std::string before = document();
  const std::string job_id = Uuid::new_v4().to_string();
  auto generation = start("ai_generate_image", image_args(connection, "a fox", job_id));
  // Two requests mean the create and at least one poll, so the job already holds the ticket t2
  // that the provider's cancel call needs.
  ASSERT_TRUE(async::testing::eventually([&] { return peer.records().size() >= 2; }));
  EXPECT_EQ(cancel(job_id).json, "true");
  // Not `kImageJobCancelled`, the text of an aborted job: here the job saw its flag, asked the
  // provider to cancel and ended by itself.
  EXPECT_EQ(error_of(generation.get()), kAsyncCancelRequested);
  const auto record = task_record(scene_id(), connection.id);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->state, image_task_state::cancelled);
  EXPECT_EQ(document(), before);
  EXPECT_EQ(peer.records().back()["target"], "/api/tasks/t2/cancel");
  expect_no_canary();
}

TEST_F(AiJobs, a_voice_over_cancelled_while_it_is_measured_keeps_the_file_and_not_the_scene) {
  // A packaged FFmpeg whose ffprobe never answers.
  use_fake_probe("#!/bin/sh\nexec sleep 600\n");
  // The fixture's commands were registered in its constructor, before the fake probe was put in
  // place. This test registers them again afterwards and sends both its calls through the new
  // registry.
  shell::CommandRegistry probing;
  ASSERT_TRUE(register_generation_commands(probing, environment, settings));

  testing::ProviderPeer peer(
      temp.path(), json::Value::array({binary_route("POST", "/api/audio/speech", "ID3-audio")}),
      {"127.0.0.1:0"});
  const ProviderProfile connection = stored_connection(peer, "openai-compatible", {"tts"});
  const std::string before = document();
  const std::string job_id = Uuid::new_v4().to_string();
  auto generation = kavro::testing::start_command(
      probing, app, runtime, lane, "ai_generate_speech",
      json::write_compact(speech_args(connection, "旁白", "nova", job_id)));
  // The audio file is saved before it is measured, so its appearance shows that the download is
  // over; the probe then sleeps for 600 seconds, which leaves the cancel plenty of time.
  ASSERT_TRUE(async::testing::eventually([&] { return !files_in("assets/audio").empty(); }));
  EXPECT_EQ(kavro::testing::start_command(probing, app, runtime, lane, "ai_cancel_job",
                                          json::write_compact(json::Value{{"jobId", job_id}}))
                .get()
                .json,
            "true");
  EXPECT_EQ(error_of(generation.get()), kSpeechJobCancelled);
  EXPECT_EQ(document(), before);
  // The finished download is kept although the scene never refers to it: the file is there with
  // its full content, while the document is the same as before the job.
  ASSERT_EQ(files_in("assets/audio").size(), 1u);
  EXPECT_EQ(kavro::testing::read_file(files_in("assets/audio")[0]), "ID3-audio");
  expect_no_canary();
}

} // namespace
} // namespace kavro::ai

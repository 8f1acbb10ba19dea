// A cancel sent right behind the job it cancels, behind a save of the project, as the page sends
// them: the save runs on the serial lane, the job waits in the order for it, and the cancel
// still finds the job. Through the whole AI module's handlers on one lane and dispatcher, as the
// program registers them, against the provider peer and a stand-in FFmpeg.
#include "ai/commands/ai_commands.hpp"
#include "ai/commands/detail/generation_jobs.hpp"
#include "ai/records/video_task.hpp"
#include "ai/render/ffmpeg_job.hpp"
#include "ai/studio/project_locks.hpp"
#include "tests/ai/media/loopback/generation_fixture.hpp"
#include "tests/ai/render/jobs/render_test_support.hpp"

#include <functional>
#include <gtest/gtest.h>
#include <string>

namespace kavro::ai {
namespace {

namespace stdfs = std::filesystem;

constexpr int kRounds = 20;

class AiCancelOrder : public testing::GenerationFixture {
protected:
  AiCancelOrder() {
    environment.program_folder = temp / "program";
    environment.media_runtime = fake.runtime();
    // Every FFmpeg run of a render hangs until a cancel kills it, so a render is still running
    // when its cancel comes, however late.
    for (int run = 1; run <= kRounds; ++run)
      fake.set("sleep-" + std::to_string(run), "600");
    EXPECT_TRUE(register_ai_commands(commands, environment));
  }

  // What a job needs and leaves: the command and its arguments, the project the page saves in
  // front of it, its answer once cancelled, and what it must not have done.
  struct JobKind {
    std::string name;
    std::string command;
    std::function<AiProject()> project;
    std::function<json::Value(const AiProject&, const std::string& job_id)> arguments;
    std::string cancelled;
    std::function<void(const AiProject& saved)> check;
  };

  static json::Value project_json(const AiProject& project) {
    std::string text;
    write_ai_project_compact(project, text);
    return json::parse(text).value();
  }

  std::string stored_text(const std::string& project_id) const {
    std::string text;
    write_ai_project_compact(load_project(project_id, environment).value(), text);
    return text;
  }

  // Save, job, cancel, back to back, each round with a project of its own. The project's save
  // lock is held until all three are sent, so the save is still running when the cancel comes.
  void run_rounds(const JobKind& kind) {
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(kind.name + " round " + std::to_string(round));
      const AiProject project = kind.project();
      const std::string job_id = Uuid::new_v4().to_string();
      std::future<shell::Reply> saved;
      std::future<shell::Reply> job;
      std::future<shell::Reply> cancelled;
      {
        const auto lock = project_save_lock(environment, project.id);
        const auto held = lock->lock();
        ASSERT_TRUE(held.has_value());
        saved = start("ai_save_project", {{"project", project_json(project)}});
        job = start(kind.command, kind.arguments(project, job_id));
        cancelled = start("ai_cancel_job", {{"jobId", job_id}});
      }
      const shell::Reply save = saved.get();
      ASSERT_TRUE(save.ok) << save.json;
      // A cancel that missed its job leaves the job running: the round ends here.
      ASSERT_EQ(cancelled.get().json, "true");
      EXPECT_EQ(error_of(job.get()), kind.cancelled);
      // The ended job has left its table.
      EXPECT_EQ(start("ai_cancel_job", {{"jobId", job_id}}).get().json, "false");
      kind.check(read_ai_project_from_text(save.json).value());
    }
  }

  // A "generic-video" connection whose tasks live at the peer's "/api/tasks".
  ProviderProfile video_connection(const testing::ProviderPeer& peer) {
    ProviderProfile profile;
    profile.id = Uuid::new_v4().to_string();
    profile.name = "Video peer";
    profile.protocol = "generic-video";
    profile.base_url = "http://127.0.0.1:" + peer.port() + "/api";
    profile.video_model = "m1";
    profile.capabilities = {"video"};
    profile.model_metadata = {{"allowLocalAi", true}};
    auto mapping = json::read_record<GenericVideoConfig>(
        R"({"submitEndpoint":"tasks","statusEndpoint":"tasks/{id}",)"
        R"("cancelEndpoint":"tasks/{id}/cancel","idPointer":"/id","statusPointer":"/status",)"
        R"("resultPointer":"/video/url","modelField":"model","promptField":"prompt",)"
        R"("ratioField":"ratio","durationField":"duration"})");
    EXPECT_TRUE(mapping.has_value()) << (mapping ? "" : mapping.error().message);
    profile.video_config = *mapping;
    return store(std::move(profile));
  }

  static json::Value repeated(json::Value route) {
    route["repeat"] = true;
    return route;
  }

  render_testing::FakeFfmpeg fake{temp / "program/vendor/ffmpeg"};
};

TEST_F(AiCancelOrder, a_cancel_right_behind_an_image_job_stops_it_before_the_provider_hears) {
  // Any request would be answered with an image.
  testing::ProviderPeer peer(
      temp.path(),
      json::Value::array({repeated(
          route("POST", "/api/images/generations", b64_json_reply(testing::png_bytes())))}),
      {"127.0.0.1:0"});
  const ProviderProfile connection = stored_connection(peer, "openai-compatible", {"image"});
  run_rounds({.name = "image",
              .command = "ai_generate_image",
              .project = [this] { return made; },
              .arguments =
                  [&](const AiProject& project, const std::string& job_id) {
                    json::Value args = image_args(connection, "a fox", job_id);
                    args["projectId"] = project.id;
                    return args;
                  },
              .cancelled = std::string(kImageJobCancelled),
              .check =
                  [&](const AiProject& saved) {
                    EXPECT_TRUE(peer.records().empty()) << "the provider was asked";
                    EXPECT_TRUE(files_in("assets/images").empty());
                    std::string text;
                    write_ai_project_compact(saved, text);
                    EXPECT_EQ(stored_text(saved.id), text);
                  }});
}

TEST_F(AiCancelOrder, a_cancel_right_behind_a_render_stops_it_and_keeps_the_project) {
  run_rounds({.name = "render",
              .command = "ai_render_project",
              .project = [this] { return render_ready_project(); },
              .arguments =
                  [](const AiProject& project, const std::string& job_id) {
                    return json::Value{{"jobId", job_id}, {"projectId", project.id}};
                  },
              .cancelled = std::string(kRenderCancelled),
              .check =
                  [&](const AiProject& saved) {
                    std::string text;
                    write_ai_project_compact(saved, text);
                    EXPECT_EQ(stored_text(saved.id), text);
                    EXPECT_FALSE(stdfs::exists(folder_of(saved.id) / "renders/final.mp4"));
                  }});
}

// The job looks at its stop only while it waits for the provider, so the task it submitted is
// cancelled there before any result is asked for.
TEST_F(AiCancelOrder, a_cancel_right_behind_a_video_job_stops_it_before_any_result) {
  testing::ProviderPeer peer(
      temp.path(),
      json::Value::array({
          repeated(route("POST", "/api/tasks", R"({"id":"v1"})")),
          repeated(route("GET", "/api/tasks/v1", R"({"status":"processing"})")),
          repeated(route("DELETE", "/api/tasks/v1/cancel", "", 204)),
      }),
      {"127.0.0.1:0"});
  const ProviderProfile connection = video_connection(peer);
  run_rounds({.name = "video",
              .command = "ai_generate_video",
              .project =
                  [] {
                    AiProject video = project({scene(Uuid::new_v4().to_string(), 0, 5)});
                    video.aspect_ratio = "16:9";
                    return video;
                  },
              .arguments =
                  [&](const AiProject& project, const std::string& job_id) {
                    return json::Value{{"jobId", job_id},
                                       {"projectId", project.id},
                                       {"sceneId", project.scenes[0].id},
                                       {"providerId", connection.id},
                                       {"prompt", "a river at dawn"},
                                       {"resume", false}};
                  },
              .cancelled = std::string(video_cancel_result::requested),
              .check =
                  [&](const AiProject& saved) {
                    const AiScene scene = load_project(saved.id, environment).value().scenes[0];
                    ASSERT_TRUE(scene.video_task.has_value());
                    EXPECT_EQ(scene.video_task->state, "cancelled");
                    EXPECT_FALSE(scene.video_path.has_value());
                    EXPECT_TRUE(scene.video_revisions.empty());
                  }});
}

} // namespace
} // namespace kavro::ai

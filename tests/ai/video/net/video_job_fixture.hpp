/*
 * Gives tests of scene video jobs a complete environment inside the temp folder and short ways to
 * run a job and read its effects. The constructor ties the environment and the job context to the
 * fixture's own members; a test then saves a connection and a project, scripts the peer with the
 * route helpers, and runs the job to its end as a coroutine. Results come back as plain text, so
 * an expectation is one string comparison. What happened on the way is read from the recorded
 * application events, the recorded imports and the project loaded again from the store.
 */
#pragma once

// Scene video jobs against the provider peer: a runtime root, a key store and a clock of the
// test's own, a stored connection and project, a recording application handle and time that the
// test moves.

#include "ai/studio/project_locks.hpp"
#include "ai/studio/project_store.hpp"
#include "ai/studio/provider_store.hpp"
#include "ai/video/scene_video_job.hpp"
#include "core/async/manual_time.hpp"
#include "core/clock.hpp"
#include "core/uuid.hpp"
#include "tests/ai/tasks/net/video_peer_fixture.hpp"
#include "tests/device/local_devices_support.hpp"
#include "tests/support/fake_app_handle.hpp"
#include "tests/support/packaged_media.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kavro::ai::testing {

class VideoJobTest : public VideoPeerTest {
protected:
  VideoJobTest() {
    EXPECT_TRUE(root_slot.set(temp.path() / "root"));
    // The environment holds plain pointers to these members. Both are declared before it and so
    // are destroyed after it; keep that order.
    environment.root_slot = &root_slot;
    environment.clock = &clock;
    environment.protect.user_key_folder = temp.path() / "keys/user";
    environment.protect.machine_key_folder = temp.path() / "keys/machine";
    // Stands in for the media import and notes each call as text, for example "clip.mp4 @p1" for
    // project p1. The lock allows the call to come from another thread than the one that reads the
    // list.
    environment.import_media = [this](const std::filesystem::path& file,
                                      const std::string& project_id) {
      std::lock_guard lock(imports_mutex);
      imports.push_back(file.filename().string() + " @" + project_id);
    };
    context.transport = settings;
    // The waits of a job run on the fixture's manual time, not on the real clock.
    context.timing.time = &time;
  }

  // A "generic-video" connection on the peer with the peer's task mapping.
  std::string save_connection(const ProviderPeer& peer, std::string extra_mapping = "",
                              json::Value metadata = {{"allowLocalAi", true}}) {
    ProviderProfile profile;
    profile.id = Uuid::new_v4().to_string();
    profile.name = "Video peer";
    profile.protocol = "generic-video";
    profile.base_url = origin(peer);
    profile.video_model = "m1";
    profile.capabilities = {"video"};
    profile.model_metadata = std::move(metadata);
    // extra_mapping is JSON text placed inside the mapping object, so it starts with a comma when
    // given, as in ,"createMethod":"PUT".
    profile.video_config = peer_task_mapping(extra_mapping);
    auto saved = save_provider_profile(profile, "sk-peer-key", environment);
    EXPECT_TRUE(saved.has_value()) << (saved ? "" : saved.error().message);
    return profile.id;
  }

  // A project of `scenes` scenes of 5 seconds, "16:9", whose visual is "a river at dawn".
  static AiProject new_project(std::size_t scenes = 1) {
    // Nothing is stored here. Tests that go through the program's commands use this draft
    // directly, the others call save_project.
    AiProject project;
    project.id = Uuid::new_v4().to_string();
    project.title = "作品";
    project.aspect_ratio = "16:9";
    project.created_at = "2026-12-01T00:00:00+00:00";
    project.updated_at = "2026-12-01T00:00:00+00:00";
    for (std::size_t i = 0; i < scenes; ++i) {
      AiScene scene;
      scene.id = Uuid::new_v4().to_string();
      // Scene order counts from 1, while the helpers below take scene positions from 0.
      scene.order = static_cast<std::uint32_t>(i + 1);
      scene.duration_seconds = 5;
      scene.visual = "a river at dawn";
      scene.narration = "narration";
      project.scenes.push_back(std::move(scene));
    }
    return project;
  }

  AiProject save_project(std::size_t scenes = 1) {
    auto saved = save_project_locked(new_project(scenes), environment);
    EXPECT_TRUE(saved.has_value()) << (saved ? "" : saved.error().message);
    return *saved;
  }

  // Loads the project anew, so the test sees what was stored and not its own copy, and finds the
  // scene by id, so a changed order does no harm. A missing scene records a failure and yields an
  // empty one.
  AiScene stored_scene(const AiProject& project, std::size_t index = 0) {
    auto loaded = load_project(project.id, environment);
    EXPECT_TRUE(loaded.has_value()) << (loaded ? "" : loaded.error().message);
    for (const AiScene& scene : loaded->scenes) {
      if (scene.id == project.scenes[index].id)
        return scene;
    }
    ADD_FAILURE() << "scene gone";
    return {};
  }

  VideoJobArguments job(const AiProject& project, const std::string& provider,
                        std::string prompt = "a river at dawn", bool resume = false,
                        std::size_t scene = 0) {
    return {Uuid::new_v4().to_string(), project.id, project.scenes[scene].id, provider,
            std::move(prompt),          resume};
  }

  // The revision's file name or the error text.
  std::string run_job(VideoJobArguments arguments) {
    // The lambda captures nothing and gets everything as parameters. A coroutine keeps its
    // parameters in its frame, while captures live in the lambda object, which may be gone when
    // the coroutine resumes.
    return run([](shell::AppHandle& app, VideoJobArguments arguments,
                  const VideoJobContext& context) -> boost::asio::awaitable<std::string> {
      auto revision = co_await run_video_job(app, std::move(arguments), context, {});
      if (!revision)
        co_return revision.error().message;
      co_return "revision " + std::filesystem::path(revision->path.text()).filename().string();
    }(app, std::move(arguments), context));
  }

  // The wait of one task: "revision" or its error text.
  std::string wait_text(const ResolvedProvider& provider, const async::StopToken& stop,
                        const VideoBackend& backend, const VideoTicket& ticket, VideoTask& task,
                        const VideoWaitScene& scene) {
    // task is a non-const reference, so changes the wait makes to it can be checked after the
    // call.
    return run([](const ResolvedProvider& provider, const async::StopToken& stop,
                  const VideoBackend& backend, const VideoTicket& ticket, VideoTask& task,
                  shell::AppHandle& app, const VideoWaitScene& scene,
                  const VideoWaitContext& context) -> boost::asio::awaitable<std::string> {
      auto waited =
          co_await wait_video_task(provider, stop, backend, ticket, task, app, scene, context);
      co_return waited ? "revision" : waited.error().message;
    }(provider, stop, backend, ticket, task, app, scene, context));
  }

  // "state" or "state|cancelResult" of every stage event, in order.
  std::vector<std::string> stages() const {
    std::vector<std::string> seen;
    for (const auto& event : app.events()) {
      auto payload = json::parse(event.payload_json);
      EXPECT_EQ(event.name, "ai-video-stage");
      std::string text = (*payload)["state"].get<std::string>();
      // Three forms are told apart. For the state "queued", a null cancelResult gives "queued", a
      // missing one gives "queued|-" and the value "Requested" gives "queued|Requested".
      if (!payload->contains("cancelResult"))
        text += "|-";
      else if (!(*payload)["cancelResult"].is_null())
        text += "|" + (*payload)["cancelResult"].get<std::string>();
      seen.push_back(std::move(text));
    }
    return seen;
  }

  static json::Value status_route(std::string id, std::string status, bool repeat = false,
                                  std::string video_url = "") {
    // A status such as "processing" goes out without a video member. The address is a bare path
    // because a peer started on port 0 has no known origin while its script is being written. With
    // "/files/e2.mp4" the reply is {"status":"succeeded","video":{"url":"/files/e2.mp4"}}.
    json::Value reply = {{"status", std::move(status)}};
    if (!video_url.empty())
      reply["video"] = {{"url", std::move(video_url)}};
    json::Value made = route("GET", "/tasks/" + id, json::write_compact(reply));
    made["repeat"] = repeat;
    return made;
  }

  static json::Value video_file_route(std::string path) {
    return binary_route("GET", std::move(path), kavro::testing::MediaFixtures::mp4());
  }

  // A task that the peer takes as `id` and reports finished at once, with its video.
  static json::Value finished_task(const std::string& id) {
    // The id is pasted into the JSON text as it is, so it must need no escaping: lib1 gives
    // {"id":"lib1"}. It also becomes part of the two paths that follow.
    return json::Value::array({route("POST", "/tasks", R"({"id":")" + id + R"("})"),
                               status_route(id, "succeeded", true, "/files/" + id + ".mp4"),
                               video_file_route("/files/" + id + ".mp4")});
  }

  std::vector<std::string> imported() {
    // Returns a copy made under the lock, so the caller can go through it while further imports
    // arrive.
    std::lock_guard lock(imports_mutex);
    return imports;
  }

  shell::RuntimeRootSlot root_slot;
  ManualClock clock{WallTime{std::chrono::seconds(1'797'321'600)}};
  AiServiceEnvironment environment{device::testing::test_local_devices()};
  async::ManualTime time{async::ManualTime::Sleeps::jump};
  VideoJobContext context{environment, {}, {}};
  kavro::testing::FakeAppHandle app;
  std::mutex imports_mutex;
  std::vector<std::string> imports;
};

} // namespace kavro::ai::testing

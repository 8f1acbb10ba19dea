// The render command against a fake ffmpeg: its checks before any render, the finished video
// recorded over changes saved while it ran, and a cancel by the render's job id.
#include "ai/commands/ai_commands.hpp"
#include "ai/render/ffmpeg_job.hpp"
#include "ai/render/render_command.hpp"
#include "ai/studio/project_locks.hpp"
#include "ai/studio/project_store.hpp"
#include "core/async/runtime.hpp"
#include "core/json/reader.hpp"
#include "tests/ai/render/jobs/render_test_support.hpp"
#include "tests/ai/studio/ai_service_fixture.hpp"
#include "tests/support/command_call.hpp"

#include <csignal>
#include <future>
#include <gtest/gtest.h>
#include <string>

namespace kavro::ai {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using kavro::testing::read_file;

// A well-formed id, so refusals in the tests that use it come from something other than the job
// id.
constexpr const char* kJobId = "7a1c2e9d-3b4f-4c5a-8d6e-9f0a1b2c3d4e";

// Commands run on the runtime's threads and render() hands back a future, so a test can act while
// a render is under way. The fake's sleep setting holds a clip open for as long as the test needs.
class AiRenderCommand : public testing::AiServiceFixture {
protected:
  // The environment is pointed at the fake before the commands are registered with it. The fake is
  // a member, so it already exists when this body runs.
  AiRenderCommand() {
    environment.program_folder = temp / "program";
    environment.media_runtime = fake.runtime();
    EXPECT_TRUE(register_ai_commands(registry, environment));
  }

  // A stored project of two image scenes whose images exist in its assets.
  AiProject stored_project() {
    AiProject made = render_ready_project();
    EXPECT_TRUE(save_project(made, environment));
    return made;
  }

  // Returns at once; get() on the future waits for the reply. The ids are pasted into the JSON
  // without escaping, so they must not contain quotes or backslashes.
  std::future<shell::Reply> render(const std::string& job_id, const std::string& project_id) {
    return kavro::testing::start_command(registry, app, runtime, lane, "ai_render_project",
                                         R"({"jobId":")" + job_id + R"(","projectId":")" +
                                             project_id + R"("})");
  }

  static std::string error_of(const shell::Reply& reply) {
    auto value = json::parse(reply.json);
    return reply.ok || !value ? "<ok>" : value->get<std::string>();
  }

  render_testing::FakeFfmpeg fake{temp / "program/vendor/ffmpeg"};
  shell::CommandRegistry registry;
  kavro::testing::FakeAppHandle app;
  async::Runtime runtime{{.threads = 2, .blocking_threads = 2}};
  shell::SerialLane lane;
};

// Calls the readiness check directly and renders nothing. Only the second scene is changed while
// the first stays ready, so a false answer shows that one unready scene holds back the whole
// project.
TEST_F(AiRenderCommand, scenes_need_their_visual_and_no_stale_visual_or_narration) {
  struct Case {
    const char* name;
    void (*change)(AiScene&);
    bool ready;
  };
  // Only the exact text "video" selects the video rules, so "Video" is judged by its image. A path
  // counts as present once it is set, even to empty text; only a reset one is missing.
  const Case cases[] = {
      {"image scene", [](AiScene&) {}, true},
      {"visual type differing only in case is an image scene",
       [](AiScene& s) { s.visual_type = "Video"; }, true},
      {"empty image path text", [](AiScene& s) { s.image_path = ""; }, true},
      {"no image", [](AiScene& s) { s.image_path.reset(); }, false},
      {"stale image", [](AiScene& s) { s.image_stale = true; }, false},
      {"stale narration", [](AiScene& s) { s.narration_stale = true; }, false},
      {"video scene with an image only", [](AiScene& s) { s.visual_type = "video"; }, false},
      {"video scene with its video",
       [](AiScene& s) {
         s.visual_type = "video";
         s.video_path = "v.mp4";
       },
       true},
      {"stale video",
       [](AiScene& s) {
         s.visual_type = "video";
         s.video_path = "v.mp4";
         s.video_stale = true;
       },
       false},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    AiProject made = project({scene("a", 0, 1), scene("b", 1, 1)});
    // No file is written for these names: the check looks at the scene's fields and not at the
    // disk.
    made.scenes[0].image_path = "a.png";
    made.scenes[1].image_path = "b.png";
    each.change(made.scenes[1]);
    EXPECT_EQ(scenes_ready_to_render(made), each.ready);
  }
  // Without scenes the answer is false, although a plain "all scenes are ready" over an empty list
  // would be true.
  EXPECT_FALSE(scenes_ready_to_render(project()));
}

TEST_F(AiRenderCommand, refusals_come_before_any_render) {
  const AiProject made = stored_project();
  AiProject empty = project();
  ASSERT_TRUE(save_project(empty, environment));
  EXPECT_EQ(error_of(render("not-a-uuid", made.id).get()), kRenderArgumentsInvalid);
  // Even for a project that does not exist.
  EXPECT_EQ(error_of(render(kJobId, "also-not").get()), kRenderArgumentsInvalid);
  EXPECT_EQ(error_of(render(kJobId, empty.id).get()), kScenesNotReady);
  EXPECT_EQ(fake.calls(), 0);

  // The stored project is ready to render, so with the program gone the only thing left to refuse
  // is the missing renderer.
  stdfs::remove(fake.program());
  EXPECT_EQ(error_of(render(kJobId, made.id).get()), kNoLocalRenderer);
  EXPECT_EQ(fake.calls(), 0);
}

TEST_F(AiRenderCommand, the_render_is_recorded_over_a_scene_saved_while_it_ran) {
  const AiProject made = stored_project();
  // Holds run 1 open, so that the project can be changed in the middle of the render.
  fake.set("sleep-1", "600");
  auto reply = render(kJobId, made.id);
  // Once the first clip has started, the command has already read the project with the old image.
  // Changing the project earlier could let the render load the new image and prove nothing.
  ASSERT_TRUE(async::testing::eventually([&] { return fake.started(1); }));

  // An image job records its result while the first clip renders.
  AssetRevision revision{.id = Uuid::new_v4().to_string(),
                         .path = (folder_of(made.id) / "assets/images/new.png").string(),
                         .created_at = "2026-12-15T08:00:00+00:00",
                         .aspect_ratio = std::nullopt,
                         .source_text = std::nullopt};
  write_file_with_folders(revision.path.text(), "png");
  // Moving the clock before and after the update gives the load, the image result and the
  // recording three different times, 5 seconds apart.
  clock.advance(std::chrono::seconds(5));
  // This has to finish while the clip still sleeps, because the signal that ends the clip is sent
  // afterwards. A render that kept the project locked throughout would block here.
  ASSERT_TRUE(update_project_locked(made.id,
                                    ApplyImageResult{.scene_id = made.scenes[0].id,
                                                     .revision = revision,
                                                     .source_text = made.scenes[0].visual,
                                                     .aspect_ratio = "9:16"},
                                    environment));
  clock.advance(std::chrono::seconds(5));
  // Ending the sleeper lets the clip end well.
  ::kill(fake.pids(1).at(1), SIGTERM);

  const shell::Reply answered = reply.get();
  ASSERT_TRUE(answered.ok) << answered.json;
  auto saved = read_ai_project_from_text(answered.json);
  ASSERT_TRUE(saved) << answered.json;
  const stdfs::path final_video = folder_of(made.id) / "renders/final.mp4";
  EXPECT_EQ(saved->final_video_path, final_video.string());
  // The new image survives only if the final video is recorded on the document as it stands after
  // the render. Saving the copy loaded at the start would bring the old image back.
  EXPECT_EQ(saved->scenes[0].image_path, revision.path);
  EXPECT_GT(saved->updated_at, made.updated_at);
  // The time is that of the recording, 10 seconds after the start, and not that of the image
  // result.
  EXPECT_EQ(saved->updated_at, now_rfc3339(clock));
  EXPECT_EQ(load_project(made.id, environment)->final_video_path, final_video.string());
  EXPECT_TRUE(stdfs::exists(final_video));
  // The library's entries have the form "path @project id"; the finished video must be among them.
  const auto handed = imports->files();
  EXPECT_NE(std::find(handed.begin(), handed.end(), final_video.string() + " @" + made.id),
            handed.end());
}

TEST_F(AiRenderCommand, a_cancel_by_the_job_id_ends_the_render_and_keeps_the_project) {
  AiProject made = stored_project();
  // A known earlier value shows that a cancel neither clears the path nor replaces it.
  made.final_video_path = "earlier";
  ASSERT_TRUE(save_project(made, environment));
  fake.set("sleep-1", "600");
  auto reply = render(kJobId, made.id);
  ASSERT_TRUE(async::testing::eventually([&] { return fake.started(1); }));
  // This id differs from the running job's in its first character only. It finds no job, and the
  // render has to be still running for the next call to succeed.
  EXPECT_FALSE(cancel_render_job(environment.jobs->render, "8a1c2e9d-3b4f-4c5a-8d6e-9f0a1b2c3d4e"));
  EXPECT_TRUE(cancel_render_job(environment.jobs->render, kJobId));
  // get() returns long before the sleep would end, so the cancel stops the running clip and does
  // not wait for it.
  EXPECT_EQ(error_of(reply.get()), kRenderCancelled);
  const auto stored = load_project(made.id, environment);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->final_video_path, "earlier");
  // An equal time means that the cancelled render did not save the project again.
  EXPECT_EQ(stored->updated_at, made.updated_at);
}

TEST_F(AiRenderCommand, a_document_whose_id_differs_from_its_folder_is_not_recorded) {
  AiProject made = stored_project();
  // The folder of another id holding a copy of this project, its media copied along.
  const std::string copy_id = Uuid::new_v4().to_string();
  stdfs::copy(folder_of(made.id), folder_of(copy_id), stdfs::copy_options::recursive);
  // The paths must point into the copied folder; left as they were, they would lie outside that
  // project's assets and the render could fail for that reason instead.
  for (AiScene& each : made.scenes)
    each.image_path = (folder_of(copy_id) / "assets/images" / (each.id + ".png")).string();
  // Replaces the copied document with one that has the new paths but still holds the first
  // project's id. That mismatch is what the test is about.
  write_file_with_folders(document_of(copy_id), write_ai_project_pretty(made));
  const std::string before = read_file(document_of(copy_id));
  EXPECT_EQ(error_of(render(kJobId, copy_id).get()), kProjectDamaged);
  EXPECT_EQ(read_file(document_of(copy_id)), before);
}

// The page saves a project whose paths hold a NUL byte, each after the name of a file of its
// assets: the system would read the text up to the NUL, so without the rule the library would
// take that file and the render would use it. The save keeps the text as it came; no such path
// reaches the library or FFmpeg, and the render answers that the file is missing.
TEST_F(AiRenderCommand, saved_paths_holding_a_nul_name_no_file_for_the_library_or_the_render) {
  // The length is given because a string built from the literal alone would stop at the leading
  // NUL and be empty. The 5 counts the NUL and four letters.
  const std::string junk("\0junk", 5);
  struct Case {
    // `junk` is a parameter because a lambda that captures it could not become a plain function
    // pointer.
    const char* name;
    // Points a path of the project at `file` followed by the NUL; answers that file.
    stdfs::path (*change)(AiProject&, const stdfs::path& assets, const std::string& junk);
    std::string error;
    // Whether the scene's own image is still handed to the library.
    bool image_handed_over;
  };
  const Case cases[] = {
      {"scenes[0].imagePath",
       [](AiProject& p, const stdfs::path& assets, const std::string& junk) {
         p.scenes[0].image_path = (assets / "images/still.png").string() + junk;
         return assets / "images/still.png";
       },
       "镜头 1 素材文件不存在", false},
      {"scenes[0].videoPath",
       [](AiProject& p, const stdfs::path& assets, const std::string& junk) {
         // The scene keeps its good image path, so the image still goes to the library although
         // the video path is refused.
         p.scenes[0].visual_type = "video";
         p.scenes[0].video_path = (assets / "videos/clip.mp4").string() + junk;
         return assets / "videos/clip.mp4";
       },
       "镜头 1 素材文件不存在", true},
      {"music.path",
       [](AiProject& p, const stdfs::path& assets, const std::string& junk) {
         p.music = MusicSettings{(assets / "audio/music.mp3").string() + junk, 0.15F, 0, 1};
         return assets / "audio/music.mp3";
       },
       std::string(kMusicMissing), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AiProject made = project({scene("s", 1, 1)});
    const stdfs::path assets = folder_of(made.id) / "assets";
    // All three files exist in each case, so a path cut at the NUL would find one. The "missing"
    // answers therefore come from the NUL and not from an absent file.
    for (const char* file : {"images/still.png", "videos/clip.mp4", "audio/music.mp3"})
      write_file_with_folders(assets / file, "media");
    made.scenes[0].image_path = (assets / "images/still.png").string();
    const stdfs::path named = c.change(made, assets, junk);
    // Both counts only grow over the cases, so the starting values mark where this case's own
    // entries begin.
    const std::size_t imported_before = imports->files().size();
    const int runs_before = fake.calls();

    std::string args = R"({"project":)";
    write_ai_project_compact(made, args);
    const shell::Reply saved =
        kavro::testing::start_command(registry, app, runtime, lane, "ai_save_project", args + "}")
            .get();
    ASSERT_TRUE(saved.ok) << saved.json;
    EXPECT_NE(read_file(document_of(made.id)).find(named.string() + "\\u0000junk"),
              std::string::npos);
    EXPECT_EQ(error_of(render(kJobId, made.id).get()), c.error);

    const auto handed = imports->files();
    const std::vector<std::string> expected =
        c.image_handed_over
            ? std::vector<std::string>{(assets / "images/still.png").string() + " @" + made.id}
            : std::vector<std::string>{};
    // Taken after both the save and the render, so it also shows that the failed render handed
    // over no final video.
    EXPECT_EQ(std::vector<std::string>(handed.begin() + imported_before, handed.end()), expected);
    // Clips may be made before the refusal, as music is checked after them, so each of this case's
    // runs is searched. Comparing the bare file name finds the file whatever folder spelling comes
    // before it.
    for (int run = runs_before + 1; run <= fake.calls(); ++run) {
      for (const std::string& argument : fake.call(run))
        EXPECT_EQ(argument.find(named.filename().string()), std::string::npos) << argument;
    }
  }
}

} // namespace
} // namespace kavro::ai

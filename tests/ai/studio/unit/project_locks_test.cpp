/*
 * Checks that changes to one stored project are serialised by a save lock and applied as a whole
 * or not at all. An update loads the document, applies one change to it and saves it again while
 * holding the lock for that project id. The locks live in state that copies of an environment
 * share, so commands with their own copies still exclude each other. Most tests store a project
 * through the fixture, run a change, then load it again or compare the file's bytes. A change that
 * throws leaves its lock unusable for later saves, whereas one that returns an error does not.
 */
#include "ai/studio/project_locks.hpp"
#include "ai/studio/project_store.hpp"
#include "tests/ai/studio/ai_service_fixture.hpp"
#include "tests/device/local_devices_support.hpp"

#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kavro::ai {
namespace {

namespace stdfs = std::filesystem;
using kavro::testing::read_file;

class AiProjectLocks : public testing::AiServiceFixture {
protected:
  // A stored project with scenes "s0" ... and their ids.
  AiProject stored(std::size_t scenes) {
    std::vector<AiScene> list;
    for (std::size_t i = 0; i < scenes; ++i)
      list.push_back(scene("s" + std::to_string(i), static_cast<std::uint32_t>(i), 8));
    AiProject made = project(std::move(list));
    // The final video is set so that the tests can see which changes drop it and which leave it.
    made.final_video_path = "/renders/final.mp4";
    auto saved = save_project(made, environment);
    EXPECT_TRUE(saved);
    return *saved;
  }

  // The revision's own ratio is 9:16, which differs from the 1:1 that most image results pass
  // separately.
  static AssetRevision revision(std::string id, std::string path) {
    return AssetRevision{std::move(id), std::move(path), "2026-12-15T08:00:00+00:00", "9:16",
                         "text"};
  }
};

TEST_F(AiProjectLocks, concurrent_scene_updates_of_one_project_lose_nothing) {
  const AiProject made = stored(32);
  std::vector<std::thread> workers;
  // The results are sized up front and each worker writes only its own element, so they need no
  // lock.
  std::vector<Status> results(32);
  for (std::size_t i = 0; i < 32; ++i) {
    // The index is captured by value because the loop moves on while the worker runs; the rest is
    // captured by reference and outlives the joins below.
    workers.emplace_back([&, i] {
      const std::string id = "s" + std::to_string(i);
      results[i] = update_project_locked(
          made.id,
          ApplyImageResult{id, revision("r" + std::to_string(i), "/img/" + id + ".png"), "x",
                           "1:1"},
          environment);
    });
  }
  for (auto& worker : workers)
    worker.join();
  for (const Status& result : results)
    EXPECT_TRUE(result) << result.error().message;
  const AiProject after = load_project(made.id, environment).value();
  // All 32 workers rewrite the same document, so an update that started from an outdated copy
  // would erase another scene's image and show up here.
  for (const AiScene& s : after.scenes) {
    EXPECT_EQ(s.image_path, "/img/" + s.id + ".png");
    ASSERT_EQ(s.image_revisions.size(), 1u) << s.id;
  }
}

TEST_F(AiProjectLocks, the_five_changes_set_their_fields_and_stamp_the_time) {
  const AiProject made = stored(1);
  // The fixture's clock moves only when told to, so the expected stamp is exact: 08:00:00 plus
  // 1500 ms is 08:00:01.500.
  clock.advance(std::chrono::milliseconds(1500));
  const std::string now = "2026-12-15T08:00:01.500+00:00";

  ASSERT_TRUE(update_project_locked(
      made.id, ApplyImageResult{"s0", revision("i1", "/i1.png"), "visual of s0", "1:1"},
      environment));
  AiProject after = load_project(made.id, environment).value();
  EXPECT_EQ(after.updated_at, now);
  // A new scene image drops the final video, which was made before it.
  EXPECT_FALSE(after.final_video_path);
  EXPECT_EQ(after.scenes[0].image_revision_id, "i1");
  // The ratio comes from the result's last value, 1:1, and not from the revision's 9:16.
  EXPECT_EQ(after.scenes[0].image_aspect_ratio, "1:1");
  EXPECT_FALSE(after.scenes[0].image_stale);
  ASSERT_TRUE(update_project_locked(
      made.id, ApplyImageResult{"s0", revision("i2", "/i2.png"), "old", "9:16"}, environment));
  after = load_project(made.id, environment).value();
  EXPECT_TRUE(after.scenes[0].image_stale);
  // The second image is added to the first, so the older revision stays in the list.
  EXPECT_EQ(after.scenes[0].image_revisions.size(), 2u);

  // A voice-over never shortens its scene.
  ASSERT_TRUE(update_project_locked(
      made.id, ApplySpeechResult{"s0", revision("a1", "/a1.mp3"), "other", 4}, environment));
  after = load_project(made.id, environment).value();
  // The scene keeps the longer of the two lengths: 8 against 4 stays 8, and 8 against 12 below
  // becomes 12.
  EXPECT_EQ(after.scenes[0].duration_seconds, 8u);
  EXPECT_TRUE(after.scenes[0].narration_stale);
  ASSERT_TRUE(update_project_locked(
      made.id, ApplySpeechResult{"s0", revision("a2", "/a2.mp3"), "narration of s0", 12},
      environment));
  after = load_project(made.id, environment).value();
  EXPECT_EQ(after.scenes[0].duration_seconds, 12u);
  // The text `narration of s0` clears the flag that the text `other` had set.
  EXPECT_FALSE(after.scenes[0].narration_stale);
  EXPECT_EQ(after.scenes[0].audio_path, "/a2.mp3");

  VideoTask task;
  AssetRevision video = revision("v1", "/v1.mp4");
  // Without a ratio on the revision, the scene's video ratio is expected to be empty too.
  video.aspect_ratio.reset();
  ASSERT_TRUE(update_project_locked(made.id, ApplyVideoResult{"s0", video, "visual of s0", task},
                                    environment));
  after = load_project(made.id, environment).value();
  EXPECT_EQ(after.scenes[0].video_path, "/v1.mp4");
  EXPECT_FALSE(after.scenes[0].video_aspect_ratio);
  EXPECT_FALSE(after.scenes[0].video_stale);
  EXPECT_TRUE(after.scenes[0].video_task);

  // A stage changes the task and the time only.
  AiProject with_final = after;
  // The results above cleared the final video, so it is put back to show that recording a stage
  // leaves it alone.
  with_final.final_video_path = "/renders/final.mp4";
  ASSERT_TRUE(save_project_locked(with_final, environment));
  clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(update_project_locked(made.id, RecordVideoTaskStage{"s0", task}, environment));
  after = load_project(made.id, environment).value();
  EXPECT_EQ(after.final_video_path, "/renders/final.mp4");
  // The stage still stamps the time: 1.5 s plus 1 s is 2.5 s after the start.
  EXPECT_EQ(after.updated_at, "2026-12-15T08:00:02.500+00:00");

  ASSERT_TRUE(update_project_locked(made.id, SetProjectMusic{"/bgm.mp3"}, environment));
  after = load_project(made.id, environment).value();
  // The change carries only the path; the other three settings are filled in when it is applied.
  EXPECT_EQ(after.music, (MusicSettings{"/bgm.mp3", 0.15F, 0, 1}));
  EXPECT_FALSE(after.final_video_path);
  EXPECT_EQ(after.timeline.back().id, "music:local");
}

TEST_F(AiProjectLocks, a_whole_save_keeps_the_time_the_front_end_sent) {
  AiProject made = project();
  made.updated_at = "2020-01-01T00:00:00Z";
  // Unlike the single changes, a whole save does not stamp the clock's time over `updated_at`.
  const auto saved = save_project_locked(made, environment);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->updated_at, "2020-01-01T00:00:00Z");
  EXPECT_EQ(load_project(made.id, environment).value().updated_at, "2020-01-01T00:00:00Z");
}

TEST_F(AiProjectLocks, a_result_for_a_deleted_scene_leaves_the_document_byte_for_byte) {
  const AiProject made = stored(1);
  const std::string before = read_file(document_of(made.id));
  const Status result = update_project_locked(
      made.id, ApplyImageResult{"gone", revision("i", "/i.png"), "t", "1:1"}, environment);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, kSceneDeleted);
  // Equal bytes also rule out a new time stamp: the refused change was not written at all.
  EXPECT_EQ(read_file(document_of(made.id)), before);
}

TEST_F(AiProjectLocks, a_copied_folder_is_not_saved_under_the_copy_id) {
  const AiProject made = stored(1);
  const std::string copy = Uuid::new_v4().to_string();
  // The copied document still holds the original project's id, which no longer matches its folder,
  // and so the update reports it as damaged.
  stdfs::copy(folder_of(made.id), folder_of(copy), stdfs::copy_options::recursive);
  const std::string before = read_file(document_of(copy));
  const Status result = update_project_locked(
      copy, ApplyImageResult{"s0", revision("i", "/i.png"), "t", "1:1"}, environment);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, kProjectDamaged);
  EXPECT_EQ(read_file(document_of(copy)), before);
  // The update must not follow the id inside the document and change the original either.
  EXPECT_EQ(load_project(made.id, environment).value(), made);
}

TEST_F(AiProjectLocks, an_exception_inside_makes_the_lock_unusable_but_an_error_does_not) {
  const AiProject made = stored(1);
  auto refused = edit_project_locked(
      made.id, [](AiProject&) -> Status { return fail("ordinary"); }, environment);
  // A returned error is passed on as it is, and the next update can still take the lock.
  EXPECT_EQ(refused.error().message, "ordinary");
  ASSERT_TRUE(update_project_locked(made.id, SetProjectMusic{"/bgm.mp3"}, environment));

  auto thrown = edit_project_locked(
      made.id, [](AiProject&) -> Status { throw std::runtime_error("half-changed"); }, environment);
  // The exception does not leave the call; it comes back as the error that every later save of
  // this project gets.
  EXPECT_EQ(thrown.error().message, kSaveLockUnavailable);
  const std::string before = read_file(document_of(made.id));
  EXPECT_EQ(
      update_project_locked(made.id, SetProjectMusic{"/other.mp3"}, environment).error().message,
      kSaveLockUnavailable);
  // Loading still works after the exception, since only saving depends on the lock.
  AiProject whole = load_project(made.id, environment).value();
  EXPECT_EQ(save_project_locked(whole, environment).error().message, kSaveLockUnavailable);
  EXPECT_EQ(read_file(document_of(made.id)), before);
}

TEST_F(AiProjectLocks, each_id_text_has_one_lock_for_good) {
  const std::string id = Uuid::new_v4().to_string();
  // The upper-case text is the same UUID but a different string, and locks are kept by the text.
  std::string upper = id;
  for (char& c : upper)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::size_t before = project_save_lock_count(environment);
  const auto lock = project_save_lock(environment, id);
  EXPECT_EQ(project_save_lock(environment, id), lock);
  EXPECT_NE(project_save_lock(environment, upper), lock);
  // Deleting a project that was never stored succeeds, and its lock stays in place.
  ASSERT_TRUE(delete_project(id, environment));
  EXPECT_EQ(project_save_lock(environment, id), lock);
  // Two texts were asked for, so two locks were added; repeated requests and the deletion added
  // none.
  EXPECT_EQ(project_save_lock_count(environment), before + 2);
  // The locks are the environment's: a copy (a command's) has the same one, another environment
  // (another test's) its own.
  const AiServiceEnvironment copy = environment;
  EXPECT_EQ(project_save_lock(copy, id), lock);
  const AiServiceEnvironment other{device::testing::test_local_devices()};
  EXPECT_NE(project_save_lock(other, id), lock);
  EXPECT_EQ(project_save_lock_count(other), 1u);
}

} // namespace
} // namespace kavro::ai

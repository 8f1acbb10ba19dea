/*
 * Covers two operations on a scene's stored media: answering its image as a data URL, and making
 * an earlier revision current again. The tests work on a real project folder: they write files,
 * point the stored document at them, call the function, and then look at the answer and at the
 * document on disk. Reading has to stay inside the images folder, a restore inside the project
 * folder. Refused restores must leave the document as it was, byte for byte. The last test runs a
 * restore against a concurrent image result to show that both changes survive.
 */
#include "ai/media/scene_media.hpp"
#include "ai/studio/project_locks.hpp"
#include "ai/studio/project_store.hpp"
#include "core/fs/atomic_save.hpp"
#include "tests/ai/studio/ai_service_fixture.hpp"

#include <gtest/gtest.h>
#include <string>
#include <thread>

namespace kavro::ai {
namespace {

namespace stdfs = std::filesystem;
using kavro::testing::read_file;
using kavro::testing::write_file;

// Each test starts from a saved project with two scenes, neither of which has an image yet.
class AiSceneMedia : public testing::AiServiceFixture {
protected:
  // The ids used here are declared further down, but their initialisers run before this body, so
  // they are already set.
  AiSceneMedia() {
    made = project({scene(scene_id, 0, 3), scene(other_scene_id, 1, 3)});
    // Given a value so that a restore can be seen to clear it.
    made.final_video_path = "/renders/final.mp4";
    EXPECT_TRUE(save_project(made, environment));
  }

  stdfs::path images() const { return folder_of(made.id) / "assets/images"; }

  // Points the scene's image at `path` in the stored document.
  void set_image(const stdfs::path& path) {
    // Loads the document afresh instead of saving `made`, which would drop whatever a test has
    // stored since.
    AiProject stored = load_project(made.id, environment).value();
    stored.scenes[0].image_path = path.string();
    ASSERT_TRUE(save_project(stored, environment));
  }

  Result<std::string> read_image() { return read_scene_image(made.id, scene_id, environment); }

  // A stored revision of `kind` whose file lies at `path` (created with `bytes`).
  AssetRevision add_revision(const std::string& kind, const stdfs::path& path,
                             std::optional<std::string> source_text) {
    // A real file is needed, because a restore checks that the revision's file exists.
    write_file(path, "media");
    AssetRevision revision{Uuid::new_v4().to_string(), path.string(), "2026-12-15T08:00:00+00:00",
                           "1:1", std::move(source_text)};
    AiProject stored = load_project(made.id, environment).value();
    // Adds to the list only and leaves the scene's current media alone. A kind other than "image"
    // or "audio" lands among the videos, so a misspelt one goes unnoticed here.
    AiScene& target = stored.scenes[0];
    (kind == "image"   ? target.image_revisions
     : kind == "audio" ? target.audio_revisions
                       : target.video_revisions)
        .push_back(revision);
    EXPECT_TRUE(save_project(stored, environment));
    return revision;
  }

  std::string scene_id = Uuid::new_v4().to_string();
  std::string other_scene_id = Uuid::new_v4().to_string();
  AiProject made;
};

TEST_F(AiSceneMedia, an_image_is_answered_as_a_data_url_of_its_media_type) {
  // Four bytes encode as one full group of three, "/9j/", and one of a single byte, "4A==".
  write_file(images() / "a.jpg", std::string("\xFF\xD8\xFF\xE0", 4));
  set_image(images() / "a.jpg");
  EXPECT_EQ(read_image().value(), "data:image/jpeg;base64,/9j/4A==");
  // The content starts like a JPEG, yet the answer says image/png: the media type comes from the
  // extension.
  write_file(images() / "b.png", std::string("\xFF\xD8", 2));
  set_image(images() / "b.png");
  EXPECT_EQ(read_image().value(), "data:image/png;base64,/9g=");
}

TEST_F(AiSceneMedia, image_sizes_are_bounded_before_reading) {
  struct Case {
    std::uintmax_t size;
    bool answered;
  };
  // Zero and one byte over the maximum are the edges. The last size is 1 TiB, which no test could
  // afford if the file were read before its size was checked.
  for (const Case c : {Case{0, false}, Case{kMaxSceneImageBytes, true},
                       Case{kMaxSceneImageBytes + 1, false}, Case{1ull << 40, false}}) {
    const stdfs::path image = images() / ("sparse-" + std::to_string(c.size) + ".png");
    write_file(image, "");
    // Only the length is set and no data is written, so even the largest file takes hardly any
    // space where sparse files are supported.
    stdfs::resize_file(image, c.size);
    set_image(image);
    const auto answer = read_image();
    if (c.answered) {
      ASSERT_TRUE(answer) << c.size;
      // Base64 turns each started group of three bytes into four characters: 4 bytes give (4 + 2)
      // / 3 = 2 groups, so 8 characters.
      EXPECT_EQ(answer->size(),
                std::string("data:image/png;base64,").size() + 4 * ((c.size + 2) / 3));
    } else {
      ASSERT_FALSE(answer) << c.size;
      EXPECT_EQ(answer.error().message, kImageSizeInvalid) << c.size;
    }
  }
}

TEST_F(AiSceneMedia, only_files_inside_the_images_folder_are_read) {
  write_file(temp / "outside.png", "outside");
  write_file(images() / "inside.png", "inside");
  write_file(folder_of(made.id) / "assets/videos/frame.png", "video folder");
  // The first link lies in the images folder but leads out of it, the second leads to a neighbour.
  // Links as such are allowed; where they end decides.
  stdfs::create_symlink(temp / "outside.png", images() / "escape.png");
  stdfs::create_symlink(images() / "inside.png", images() / "alias.png");
  // Has the right place and extension but is a directory, so it passes the folder check and fails
  // at reading.
  stdfs::create_directories(images() / "folder.png");
  struct Case {
    stdfs::path image;
    std::string error; // empty: answered
  };
  // The path with ".." begins with the images folder as text, so comparing the unresolved strings
  // would let it through.
  const Case cases[] = {
      {images() / "escape.png", std::string(kImageOutsideFolder)},
      {images() / "alias.png", ""},
      {images() / "../videos/frame.png", std::string(kImageOutsideFolder)},
      {temp / "outside.png", std::string(kImageOutsideFolder)},
      {images() / "missing.png", std::string(kImageFileMissing)},
      {images() / "folder.png", std::string(kImageUnreadable)},
  };
  for (const Case& c : cases) {
    set_image(c.image);
    const auto answer = read_image();
    if (c.error.empty())
      EXPECT_TRUE(answer) << c.image;
    else
      EXPECT_EQ(answer ? "<answered>" : answer.error().message, c.error) << c.image;
  }
  // Without the folder there is nothing to compare a path with, which has an error of its own.
  stdfs::remove_all(images());
  EXPECT_EQ(read_image().error().message, kImagesFolderUnavailable);
}

TEST_F(AiSceneMedia, read_refuses_bad_ids_unknown_scenes_and_scenes_without_an_image) {
  EXPECT_EQ(read_scene_image("abc", scene_id, environment).error().message, kSceneImageIdsInvalid);
  EXPECT_EQ(read_scene_image(made.id, "s", environment).error().message, kSceneImageIdsInvalid);
  // A well-formed id that no scene has gets a different answer than a malformed one.
  EXPECT_EQ(read_scene_image(made.id, Uuid::new_v4().to_string(), environment).error().message,
            kSceneNotFound);
  EXPECT_EQ(read_image().error().message, kSceneHasNoImage);
}

TEST_F(AiSceneMedia, a_restore_makes_the_revision_current_per_kind) {
  // The image lies in the videos folder on purpose: a restore asks for a file within the project,
  // not within the folder of its kind.
  const auto image = add_revision("image", folder_of(made.id) / "assets/videos/still.png", "画面");
  // Without a source text, the restore must leave narration and subtitle as they are.
  const auto audio = add_revision("audio", folder_of(made.id) / "assets/audio/v.mp3", std::nullopt);
  const auto video = add_revision("video", folder_of(made.id) / "assets/videos/v.mp4", "镜头");
  // Moves the test clock so that the new `updated_at` can be told from the old one.
  clock.advance(std::chrono::seconds(5));
  const AiProject before = load_project(made.id, environment).value();

  const auto restored = restore_asset_revision(made.id, scene_id, "image", image.id, environment);
  ASSERT_TRUE(restored) << restored.error().message;
  const AiScene& after = restored->scenes[0];
  EXPECT_EQ(after.image_path, image.path);
  EXPECT_EQ(after.image_revision_id, image.id);
  EXPECT_EQ(after.image_aspect_ratio, "1:1");
  // The source text of an image becomes the scene's visual description, so picture and text belong
  // together again.
  EXPECT_EQ(after.visual, "画面");
  EXPECT_FALSE(restored->final_video_path);
  EXPECT_EQ(restored->updated_at, "2026-12-15T08:00:05+00:00");
  // The answer is the project as changed, its timeline as read: the clips still name the media
  // of before the restore, while the saved document has its timeline rebuilt.
  EXPECT_EQ(restored->timeline, before.timeline);
  const AiProject stored = load_project(made.id, environment).value();
  EXPECT_EQ(stored.timeline[0].source, image.path);
  EXPECT_NE(restored->timeline[0].source, image.path);
  EXPECT_EQ(stored.scenes, restored->scenes);

  // The flag is set by hand, since no step so far has set it and its clearing would not show.
  AiProject stale = *restored;
  stale.scenes[0].narration_stale = true;
  ASSERT_TRUE(save_project(stale, environment));
  const auto voiced = restore_asset_revision(made.id, scene_id, "audio", audio.id, environment);
  ASSERT_TRUE(voiced);
  EXPECT_EQ(voiced->scenes[0].audio_path, audio.path);
  EXPECT_EQ(voiced->scenes[0].narration, made.scenes[0].narration);
  EXPECT_EQ(voiced->scenes[0].subtitle, made.scenes[0].subtitle);
  EXPECT_FALSE(voiced->scenes[0].narration_stale);

  const auto filmed = restore_asset_revision(made.id, scene_id, "video", video.id, environment);
  ASSERT_TRUE(filmed);
  EXPECT_EQ(filmed->scenes[0].video_path, video.path);
  EXPECT_EQ(filmed->scenes[0].video_aspect_ratio, "1:1");
  EXPECT_EQ(filmed->scenes[0].visual, "镜头");
}

TEST_F(AiSceneMedia, a_restore_refuses_what_it_cannot_find_or_contain_and_writes_nothing) {
  const auto outside = add_revision("image", temp / "elsewhere.png", "x");
  const auto missing = add_revision("image", folder_of(made.id) / "assets/images/gone.png", "x");
  // Removed after the revision was stored, so the document still lists a file that is gone.
  stdfs::remove(missing.path.text());
  const std::string before = read_file(document_of(made.id));
  const std::string unknown = Uuid::new_v4().to_string();
  struct Case {
    std::string scene;
    std::string kind;
    std::string revision;
    std::string_view error;
  };
  // The cases follow the order of the checks: arguments, scene, revision, location, file. The kind
  // must match exactly, so "Image" is refused. An image revision asked for as audio is not found,
  // because only the list of that kind is searched.
  const Case cases[] = {
      {scene_id, "Image", outside.id, kRestoreArgumentsInvalid},
      {scene_id, "voice", outside.id, kRestoreArgumentsInvalid},
      {"s", "image", outside.id, kRestoreArgumentsInvalid},
      {unknown, "image", outside.id, kRestoreSceneNotFound},
      {scene_id, "audio", outside.id, kRevisionNotFound},
      {scene_id, "image", outside.id, kRevisionOutsideProject},
      {scene_id, "image", missing.id, kRevisionFileMissing},
  };
  for (const Case& c : cases) {
    const auto result = restore_asset_revision(made.id, c.scene, c.kind, c.revision, environment);
    EXPECT_EQ(result ? "<restored>" : result.error().message, c.error) << c.kind;
  }
  // The project is unknown as well, so this answer shows that the arguments are checked before the
  // project is looked up.
  EXPECT_EQ(
      restore_asset_revision(unknown, scene_id, "Image", outside.id, environment).error().message,
      kRestoreArgumentsInvalid);
  EXPECT_EQ(read_file(document_of(made.id)), before);
}

TEST_F(AiSceneMedia, a_restore_of_a_project_that_fails_the_save_checks_leaves_it_unchanged) {
  const auto image = add_revision("image", images() / "r.png", "x");
  AiProject stored = load_project(made.id, environment).value();
  stored.title = "  ";
  // Written past `save_project`, which would refuse the blank title. Loading accepts such a
  // document, so the restore gets as far as its own save.
  ASSERT_TRUE(fs::save_file_atomically(document_of(made.id), write_ai_project_pretty(stored)));
  const std::string before = read_file(document_of(made.id));
  EXPECT_EQ(
      restore_asset_revision(made.id, scene_id, "image", image.id, environment).error().message,
      kProjectInvalid);
  EXPECT_EQ(read_file(document_of(made.id)), before);
}

TEST_F(AiSceneMedia, a_restore_racing_an_image_result_loses_neither) {
  const auto audio = add_revision("audio", folder_of(made.id) / "assets/audio/a.mp3", "旁白");
  // The file itself is never created; storing an image result does not depend on it.
  const AssetRevision image{"new-image", (images() / "new.png").string(),
                            "2026-12-15T08:00:00+00:00", "9:16", "v"};
  // Both threads read, change and write the same document. Without a shared lock, the later save
  // could put back the other scene's old state.
  std::thread restoring([&] {
    EXPECT_TRUE(restore_asset_revision(made.id, scene_id, "audio", audio.id, environment));
  });
  std::thread generating([&] {
    EXPECT_TRUE(update_project_locked(made.id, ApplyImageResult{other_scene_id, image, "v", "9:16"},
                                      environment));
  });
  restoring.join();
  generating.join();
  const AiProject after = load_project(made.id, environment).value();
  EXPECT_EQ(after.scenes[0].audio_path, audio.path);
  // This revision has a source text, so the restore also brings back the narration.
  EXPECT_EQ(after.scenes[0].narration, "旁白");
  EXPECT_EQ(after.scenes[1].image_path, image.path);
}

} // namespace
} // namespace kavro::ai

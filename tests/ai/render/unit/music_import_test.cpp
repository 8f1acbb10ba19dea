/*
 * Runs the ai_import_music command with a fake file dialog and checks the reply, the stored
 * project and the copied files. import() sets the dialog's answer, starts the command and waits
 * for its reply; tests then compare that reply with the document on disk and list assets/audio. A
 * refusal has to leave both the document's text and that folder as they were. The imports in a
 * test share one project, so their copies add up.
 */
#include "ai/commands/ai_commands.hpp"
#include "ai/render/music_import.hpp"
#include "ai/studio/project_store.hpp"
#include "core/async/runtime.hpp"
#include "core/json/reader.hpp"
#include "tests/ai/studio/ai_service_fixture.hpp"
#include "tests/support/command_call.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace kavro::ai {
namespace {

namespace stdfs = std::filesystem;
using kavro::testing::read_file;
using kavro::testing::write_file;

class AiMusicImport : public testing::AiServiceFixture {
protected:
  // The scenes last 4 and 6 seconds, which gives the music clip its length of 10. The final video
  // path is set so that a test can see an import clear it. EXPECT is used because ASSERT cannot be
  // used in a constructor.
  AiMusicImport() {
    EXPECT_TRUE(register_ai_commands(registry, environment));
    made = project({scene("s", 0, 4), scene("t", 1, 6)});
    made.final_video_path = "/renders/final.mp4";
    EXPECT_TRUE(save_project(made, environment));
    stdfs::create_directories(temp / "chosen");
  }

  // Imports with the dialog answering `answer`.
  shell::Reply import(Result<std::vector<stdfs::path>> answer) {
    // Must come before the command starts, since the command asks the dialog while it runs. An
    // empty list means cancelled; a failure means the dialog could not be shown.
    app.fake_desktop().answer_files(std::move(answer));
    return kavro::testing::start_command(registry, app, runtime, lane, "ai_import_music",
                                         R"({"projectId":")" + made.id + R"("})")
        .get();
  }

  // resize_file sets the size without writing data, so files around the size limit are quick to
  // make.
  stdfs::path chosen(const std::string& name, std::uintmax_t size = 3) {
    const stdfs::path file = temp / "chosen" / name;
    write_file(file, "");
    stdfs::resize_file(file, size);
    return file;
  }

  // directory_iterator throws when the folder is absent, so assets/audio must exist even if
  // nothing was imported.
  std::vector<stdfs::path> copies() const {
    std::vector<stdfs::path> found;
    for (const auto& entry : stdfs::directory_iterator(folder_of(made.id) / "assets/audio"))
      found.push_back(entry.path());
    return found;
  }

  // A failed reply holds a JSON string, which is parsed to drop its quotes and escapes. Success
  // gives "<ok>", which matches no expected error text.
  static std::string error_of(const shell::Reply& reply) {
    auto value = json::parse(reply.json);
    return reply.ok || !value ? "<ok>" : value->get<std::string>();
  }

  shell::CommandRegistry registry;
  kavro::testing::FakeAppHandle app;
  async::Runtime runtime{{.threads = 2, .blocking_threads = 2}};
  shell::SerialLane lane;
  AiProject made;
};

TEST_F(AiMusicImport, a_chosen_file_is_copied_and_becomes_the_music_with_the_default_mix) {
  AiProject mixed = load_project(made.id, environment).value();
  // All three values differ from the defaults 0.15, 0 and 1, so the checks below show that the old
  // mix is replaced and not kept.
  mixed.music = MusicSettings{"/old.mp3", 0.9F, 3, 0};
  ASSERT_TRUE(save_project(mixed, environment));
  clock.advance(std::chrono::seconds(2));

  const shell::Reply reply = import({{chosen("Theme.MP3")}});
  ASSERT_TRUE(reply.ok) << reply.json;
  const AiProject stored = load_project(made.id, environment).value();
  std::string expected;
  write_ai_project_compact(stored, expected);
  EXPECT_EQ(reply.json, expected);
  ASSERT_TRUE(stored.music);
  const stdfs::path copy = stored.music->path.text();
  EXPECT_EQ(copy.parent_path(), folder_of(made.id) / "assets/audio");
  EXPECT_TRUE(copy.filename().string().starts_with("bgm-"));
  EXPECT_EQ(copy.extension(), ".mp3");
  EXPECT_EQ(stored.music->volume, 0.15F);
  EXPECT_EQ(stored.music->trim_start_seconds, 0.0F);
  EXPECT_EQ(stored.music->fade_seconds, 1.0F);
  // The earlier video was made without this music, so the project no longer names it.
  EXPECT_FALSE(stored.final_video_path);
  EXPECT_EQ(stored.updated_at, "2026-12-15T08:00:02+00:00");
  EXPECT_EQ(stored.timeline.back(),
            (TimelineClip{"music:local", "", "music", 0, 10, copy.string(), "9:16"}));
  EXPECT_EQ(copies(), std::vector<stdfs::path>{copy});

  const auto dialogs = app.fake_desktop().file_dialogs();
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].title, "选择作品背景音乐");
  EXPECT_EQ(dialogs[0].default_extension, "mp3");
  ASSERT_EQ(dialogs[0].filters.size(), 2u);
  EXPECT_EQ(dialogs[0].filters[0].label, "音乐 (*.mp3;*.wav;*.m4a;*.ogg;*.flac)");
  EXPECT_EQ(dialogs[0].filters[1].label, "所有文件 (*.*)");
  EXPECT_EQ(dialogs[0].filters[1].patterns, std::vector<std::string>{"*"});

  // A second import adds a second copy and names it.
  ASSERT_TRUE(import({{chosen("again.flac")}}).ok);
  // The first copy stays on disk although the project now names the second.
  EXPECT_EQ(copies().size(), 2u);
  EXPECT_EQ(stdfs::path(load_project(made.id, environment).value().music->path.text()).extension(),
            ".flac");
}

TEST_F(AiMusicImport, type_and_size_are_checked_before_anything_is_copied) {
  const std::string before = read_file(document_of(made.id));
  struct Case {
    stdfs::path file;
    std::string error; // empty: imported
  };
  // The order of checks shows in the absent files: .aac is refused for its type, while .wav passes
  // that and fails on reading. "mp3" and ".mp3" both have no extension by std::filesystem's rules.
  // The accepted file must stay last, as the refused cases expect no copies and an unchanged
  // document.
  const std::vector<Case> cases = {
      {temp / "chosen/absent.aac", std::string(kMusicRefused)},
      {temp / "chosen/mp3", std::string(kMusicRefused)},
      {temp / "chosen/.mp3", std::string(kMusicRefused)},
      {temp / "chosen/absent.wav", std::string(kMusicUnreadable)},
      {chosen("huge.ogg", kMaxMusicBytes + 1), std::string(kMusicRefused)},
      {chosen("limit.m4a", kMaxMusicBytes), ""},
  };
  for (const Case& c : cases) {
    const shell::Reply reply = import({{c.file}});
    if (c.error.empty()) {
      EXPECT_TRUE(reply.ok) << c.file << reply.json;
    } else {
      EXPECT_EQ(error_of(reply), c.error) << c.file;
      EXPECT_TRUE(copies().empty()) << c.file;
      EXPECT_EQ(read_file(document_of(made.id)), before) << c.file;
    }
  }
}

TEST_F(AiMusicImport, a_cancelled_dialog_answers_null_and_changes_nothing) {
  const std::string before = read_file(document_of(made.id));
  EXPECT_EQ(import(std::vector<stdfs::path>{}), shell::Reply::success("null"));
  EXPECT_EQ(read_file(document_of(made.id)), before);
  EXPECT_TRUE(copies().empty());
  // A dialog that fails is an error, unlike a cancelled one, which succeeds with null.
  EXPECT_EQ(error_of(import(fail("no display"))), kMusicPickerUnavailable);
}

TEST_F(AiMusicImport, a_project_that_cannot_be_loaded_opens_no_dialog) {
  // A malformed id gets the command's own text; a well-formed id with no project behind it gets
  // the system's text.
  for (const std::string& id : {std::string("abc"), Uuid::new_v4().to_string()}) {
    const shell::Reply reply =
        kavro::testing::start_command(registry, app, runtime, lane, "ai_import_music",
                                      R"({"projectId":")" + id + R"("})")
            .get();
    EXPECT_EQ(error_of(reply),
              id == "abc" ? std::string(kMusicProjectInvalid) : "No such file or directory");
  }
  EXPECT_TRUE(app.fake_desktop().file_dialogs().empty());
}

TEST_F(AiMusicImport, a_copy_that_fails_leaves_nothing_behind) {
  // A write-only kernel attribute: it has a size, but it cannot be read, even by root.
  const stdfs::path unreadable = "/sys/bus/pci/rescan";
  if (!stdfs::is_regular_file(unreadable))
    GTEST_SKIP() << unreadable << " is not there";
  // The link supplies an accepted extension, so the import gets past the type check and fails in
  // the copy itself.
  stdfs::create_symlink(unreadable, temp / "chosen/broken.mp3");
  const std::string before = read_file(document_of(made.id));
  EXPECT_EQ(error_of(import({{temp / "chosen/broken.mp3"}})), kMusicCopyFailed);
  // A partly written copy would show up here.
  EXPECT_TRUE(copies().empty());
  EXPECT_EQ(read_file(document_of(made.id)), before);
}

} // namespace
} // namespace kavro::ai

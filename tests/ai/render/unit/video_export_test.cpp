// Exporting a project's render through the desktop's save dialog.
#include "ai/commands/ai_commands.hpp"
#include "ai/render/video_export.hpp"
#include "ai/studio/project_store.hpp"
#include "core/async/runtime.hpp"
#include "core/json/reader.hpp"
#include "tests/ai/studio/ai_service_fixture.hpp"
#include "tests/support/command_call.hpp"

#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>

namespace kavro::ai {
namespace {

namespace stdfs = std::filesystem;
using kavro::testing::read_file;

// Each test begins with a saved project whose recorded render exists on disk, so any refusal comes
// from the one thing that test alters. The commands run through the registry as they do for a
// page, with a fake desktop standing in for the save dialog.
class AiVideoExport : public testing::AiServiceFixture {
protected:
  // The render is written before the project is saved, so the stored record points at a file that
  // is already there. The out folder is created empty, which lets tests count what an export
  // leaves in it.
  AiVideoExport() {
    EXPECT_TRUE(register_ai_commands(registry, environment));
    made = project({scene("s", 0, 4)});
    // Differs on purpose from the single scene's 4 seconds, so the reply shows which of the two
    // lengths it reports.
    made.requested_duration = 42;
    render_file = folder_of(made.id) / "renders/final.mp4";
    write_file_with_folders(render_file, "rendered video");
    made.final_video_path = render_file.string();
    EXPECT_TRUE(save_project(made, environment));
    stdfs::create_directories(temp / "out");
  }

  // Queues one dialog answer, then runs the command and blocks on its future. The answer must be
  // queued first because the command may reach the dialog as soon as it starts. An empty optional
  // stands for a cancelled dialog, a failure for one that could not be shown.
  shell::Reply export_with(Result<std::optional<stdfs::path>> answer) {
    app.fake_desktop().answer_save_file(std::move(answer));
    return kavro::testing::start_command(registry, app, runtime, lane, "ai_export_video",
                                         R"({"projectId":")" + made.id + R"("})")
        .get();
  }
  shell::Reply export_to(const stdfs::path& chosen) {
    return export_with(std::optional<stdfs::path>(chosen));
  }
  // A call refused before its dialog: no answer is queued for it.
  shell::Reply export_refused(const std::string& project_id) {
    return kavro::testing::start_command(registry, app, runtime, lane, "ai_export_video",
                                         R"({"projectId":")" + project_id + R"("})")
        .get();
  }

  // A failed reply carries its message as a JSON string, so it is parsed before comparing. A
  // success, or text that does not parse, gives "<ok>", which matches none of the expected
  // messages.
  static std::string error_of(const shell::Reply& reply) {
    auto value = json::parse(reply.json);
    return reply.ok || !value ? "<ok>" : value->get<std::string>();
  }

  void store(const AiProject& changed) { ASSERT_TRUE(save_project(changed, environment)); }

  shell::CommandRegistry registry;
  kavro::testing::FakeAppHandle app;
  async::Runtime runtime{{.threads = 2, .blocking_threads = 2}};
  shell::SerialLane lane;
  // The project as first saved. Tests edit copies of it, which keep its id, so storing a copy
  // replaces the same document.
  AiProject made;
  stdfs::path render_file;
};

TEST_F(AiVideoExport, copies_the_render_and_answers_its_size_and_the_projects_frame) {
  // The chosen name has no extension, so the written file and the reply's path both gain ".mp4".
  const shell::Reply reply = export_to(temp / "out/clip");
  ASSERT_TRUE(reply.ok) << reply.json;
  const std::string target = (temp / "out/clip.mp4").string();
  EXPECT_EQ(reply.json, R"({"path":")" + target +
                            R"(","bytes":14,"width":1080,"height":1920,"durationSeconds":42})");
  EXPECT_EQ(read_file(target), "rendered video");

  const auto dialogs = app.fake_desktop().save_dialogs();
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].title, "导出视频到电脑");
  EXPECT_EQ(dialogs[0].initial_name, "Kavro-Video.mp4");
  EXPECT_EQ(dialogs[0].default_extension, "mp4");
  EXPECT_TRUE(dialogs[0].confirm_overwrite);
  ASSERT_EQ(dialogs[0].filters.size(), 1u);
  EXPECT_EQ(dialogs[0].filters[0].label, "MP4 视频 (*.mp4)");

  // Both rounds export to the same ratio.mp4, so the second also shows that an existing target is
  // replaced.
  for (const auto& [ratio, width, height] :
       {std::tuple{"16:9", 1920, 1080}, std::tuple{"1:1", 1080, 1080}}) {
    AiProject changed = made;
    changed.aspect_ratio = ratio;
    store(changed);
    auto answered = json::parse(export_to(temp / "out/ratio.mp4").json);
    ASSERT_TRUE(answered);
    EXPECT_EQ((*answered)["width"], width) << ratio;
    EXPECT_EQ((*answered)["height"], height) << ratio;
  }
}

TEST_F(AiVideoExport, target_names_follow_the_mp4_rule) {
  struct Case {
    const char* chosen;
    const char* written; // nullptr: refused
  };
  // An absent extension is added, .mp4 in any letter case is kept as typed, and anything else is
  // refused. A name that is only ".mp4" counts as having no extension in std::filesystem, hence
  // ".mp4.mp4", while "dot." has the extension "." and is refused.
  const Case cases[] = {
      {"plain", "plain.mp4"}, {"CAPS.MP4", "CAPS.MP4"}, {"Mixed.Mp4", "Mixed.Mp4"},
      {".mp4", ".mp4.mp4"},   {"clip.mov", nullptr},    {"dot.", nullptr},
      {"clip.mp4x", nullptr}, {"a.b.mp4", "a.b.mp4"},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.chosen);
    const shell::Reply reply = export_to(temp / "out" / each.chosen);
    if (each.written == nullptr) {
      EXPECT_EQ(error_of(reply), kExportNeedsMp4);
      EXPECT_FALSE(stdfs::exists(temp / "out" / each.chosen));
    } else {
      EXPECT_TRUE(reply.ok) << reply.json;
      EXPECT_EQ(read_file(temp / "out" / each.written), "rendered video");
    }
  }
}

TEST_F(AiVideoExport, cancel_and_dialog_failures_write_nothing) {
  // Cancelling is not an error: the reply succeeds with a JSON null, unlike the dialog failure
  // below.
  EXPECT_EQ(export_with(std::optional<stdfs::path>()), shell::Reply::success("null"));
  EXPECT_EQ(error_of(export_with(fail(std::string("no display")))), kExportDialogUnavailable);
  // The byte 0xff cannot occur in UTF-8, so this path could not be put into a JSON reply as text.
  EXPECT_EQ(error_of(export_to(temp / "out" / "bad\xff.mp4")), kExportPathInvalid);
  EXPECT_TRUE(stdfs::is_empty(temp / "out"));
}

TEST_F(AiVideoExport, the_render_itself_is_never_the_target) {
  EXPECT_EQ(error_of(export_to(render_file)), kExportOverRender);
  // Also when the dialog names it through a link.
  stdfs::create_symlink(render_file, temp / "out/link.mp4");
  // The link's own path differs from the render's, so comparing the two as text would miss this.
  // Writing through it would overwrite the source of the copy.
  EXPECT_EQ(error_of(export_to(temp / "out/link.mp4")), kExportOverRender);
  EXPECT_EQ(read_file(render_file), "rendered video");
}

TEST_F(AiVideoExport, the_recorded_video_must_be_this_projects_render) {
  // Takes the project by value and stores it before the call, because the command reads the saved
  // document and not the test's object.
  const auto refused = [&](AiProject changed, std::string_view text) {
    store(changed);
    EXPECT_EQ(error_of(export_refused(made.id)), text);
  };
  AiProject changed = made;
  changed.final_video_path.reset();
  refused(changed, kExportNotRendered);

  // A copy of the render in another folder.
  write_file_with_folders(temp / "elsewhere/final.mp4", "rendered video");
  // The bytes equal the real render's, so it is the location that gets this refused.
  changed.final_video_path = (temp / "elsewhere/final.mp4").string();
  refused(changed, kExportRenderElsewhere);

  // The same file written another way still passes.
  changed.final_video_path = (folder_of(made.id) / "renders/../renders/./final.mp4").string();
  store(changed);
  EXPECT_TRUE(export_to(temp / "out/same.mp4").ok);

  // This path is outside the project too, yet the answer is that the render is missing: existence
  // is checked before location.
  changed.final_video_path = (temp / "missing.mp4").string();
  refused(changed, kExportRenderMissing);
  stdfs::remove(render_file);
  refused(made, kExportRenderMissing);

  // The first id is malformed and the second is well formed but belongs to no project, and each
  // has its own message.
  EXPECT_EQ(error_of(export_refused("nope")), kExportProjectIdInvalid);
  EXPECT_EQ(error_of(export_refused(Uuid::new_v4().to_string())), kExportProjectNotFound);
  // A damaged document of another project stops the listing.
  write_file_with_folders(document_of(Uuid::new_v4().to_string()), "{");
  // Searching backwards from position 0 can match only at the start, so this tests the prefix and
  // leaves the detail after it open. The requested project's own document is intact here.
  EXPECT_EQ(error_of(export_refused(made.id)).rfind(kProjectFileDamagedPrefix, 0), 0u);
  // No dialog opened for any refusal.
  EXPECT_EQ(app.fake_desktop().save_dialogs().size(), 1u);
}

TEST_F(AiVideoExport, a_failed_copy_keeps_the_old_target_whole) {
  write_file_with_folders(temp / "out/old.mp4", "old export");
  // A render that cannot be copied as a file: the copy fails after the checks passed.
  stdfs::remove(render_file);
  // A pipe at the render's path exists and lies in the right folder, so the checks on the record
  // pass and the failure comes from the copy step.
  ASSERT_EQ(::mkfifo(render_file.c_str(), 0600), 0);
  const shell::Reply reply = export_to(temp / "out/old.mp4");
  EXPECT_EQ(error_of(reply).rfind(kExportCopyFailedPrefix, 0), 0u) << reply.json;
  // The old bytes survive only if the target is not truncated before the new copy is complete.
  EXPECT_EQ(read_file(temp / "out/old.mp4"), "old export");
  // Nothing but the old target is left in its folder.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(temp / "out"), stdfs::directory_iterator()), 1);
}

} // namespace
} // namespace kavro::ai

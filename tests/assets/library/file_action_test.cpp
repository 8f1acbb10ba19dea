/*
 * Checks the text preview, open and folder actions on a recorded asset, and the dialog that picks
 * files, against a fake desktop. Each action case writes a real file, inserts a record for it and
 * then acts by asset id alone, so path, kind and size have to come out of the database. The dialog
 * case needs no record: it queues answers on the fake desktop and takes one per call.
 */
#include "assets/library/file_action.hpp"
#include "tests/assets/support/library_fixture.hpp"
#include "tests/support/fake_desktop.hpp"

#include <gtest/gtest.h>

namespace kavro::assets {
namespace {

namespace stdfs = std::filesystem;
using testing::sample_asset;

class FileActionTest : public testing::LibraryFixture {
protected:
  // A recorded asset for a real file; the recorded size defaults to the file's.
  Asset record(const std::string& name, std::string_view content, std::string_view kind,
               std::optional<std::uint64_t> recorded_size = std::nullopt) {
    const stdfs::path path = write_media(name, content);
    Asset asset = sample_asset(name);
    asset.original_path = path.string();
    asset.kind = std::string(kind);
    // A caller can record a size that differs from the bytes on disk, which imitates a file that
    // changed after its import.
    asset.size = recorded_size.value_or(content.size());
    insert(asset);
    return asset;
  }
  Result<std::string> act(const Asset& asset, std::string_view action) {
    return run_asset_file_action(library->database(), *library->settings().path_policy, desktop,
                                 asset.id, action);
  }
  kavro::testing::FakeDesktop desktop;
};

TEST_F(FileActionTest, previews_text_and_subtitles_up_to_two_mebibytes) {
  // The limit is inclusive: exactly kTextPreviewLimit bytes come back whole, and one byte more is
  // refused.
  const std::string limit(kTextPreviewLimit, 'a');
  EXPECT_EQ(act(record("limit.txt", limit, kKindText), "text"), limit);
  EXPECT_EQ(act(record("s.srt", "字幕", kKindSubtitle), "text"), "字幕");
  const Asset over = record("over.txt", limit + "a", kKindText);
  EXPECT_EQ(act(over, "text").error().message, kPreviewTooLarge);
  // One byte of video gets the same message, so here it answers the kind and not the size.
  EXPECT_EQ(act(record("clip.mp4", "x", kKindVideo), "text").error().message, kPreviewTooLarge);
}

TEST_F(FileActionTest, a_file_grown_on_disk_past_the_limit_is_refused_too) {
  // The record claims 10 bytes, so a check of the recorded size alone would let this file through.
  const Asset grown =
      record("grown.txt", std::string(kTextPreviewLimit + 1, 'g'), kKindText, std::uint64_t{10});
  EXPECT_EQ(act(grown, "text").error().message, kPreviewTooLarge);
  // All 13 bytes on disk are expected back, not just the 4 that were recorded.
  const Asset grown_small = record("small.txt", "grew a little", kKindText, std::uint64_t{4});
  EXPECT_EQ(act(grown_small, "text"), "grew a little") << "the recorded size alone decides below";
}

TEST_F(FileActionTest, refuses_text_that_is_not_utf8) {
  // The literal is split because a hex escape swallows every hex digit after it, so the a would
  // join \xfe. The length of 6 keeps the zero bytes, where the string would otherwise end after
  // the a.
  const std::string utf16("\xff\xfe"
                          "a\0b\0",
                          6);
  EXPECT_EQ(act(record("utf16.txt", utf16, kKindText), "text").error().message, kTextNotUtf8);
  // 0xC4 opens a two-byte UTF-8 sequence, and 0xE3 is no continuation byte.
  EXPECT_EQ(act(record("gbk.txt", "\xc4\xe3\xba\xc3", kKindText), "text").error().message,
            kTextNotUtf8);
}

TEST_F(FileActionTest, opens_the_file_or_its_folder_with_the_desktop) {
  const Asset asset = record("clip.mp4", "x", kKindVideo);
  EXPECT_EQ(act(asset, "open"), "");
  EXPECT_EQ(act(asset, "folder"), "");
  // The folder action hands over the parent of the file, and the calls are recorded in order.
  EXPECT_EQ(desktop.opened_paths(), (std::vector<stdfs::path>{media / "clip.mp4", media}));
  desktop.fail_next_open("no program");
  EXPECT_EQ(act(asset, "open").error().message, kCannotOpenFile);
  // Action names are case-sensitive.
  EXPECT_EQ(act(asset, "Open").error().message, kInvalidAction);
}

TEST_F(FileActionTest, the_path_is_checked_before_the_action) {
  const Asset asset = record("gone.txt", "x", kKindText);
  stdfs::remove(asset.original_path);
  // The action is unknown as well, so the message shows which check comes first.
  EXPECT_EQ(act(asset, "anything").error().message, "素材文件不存在");
  EXPECT_EQ(run_asset_file_action(library->database(), *library->settings().path_policy, desktop,
                                  "abc", "open")
                .error()
                .message,
            "素材 ID 无效");
  EXPECT_TRUE(desktop.opened_paths().empty());
}

Result<std::vector<std::string>> pick(async::Runtime& runtime, platform::Desktop& desktop) {
  return testing::block_on(runtime, pick_asset_files(desktop));
}

TEST_F(FileActionTest, the_dialog_answers_full_paths_an_empty_list_or_its_failure) {
  // Answers are used up in the order they are queued, one for each pick below.
  desktop.answer_files(std::vector<stdfs::path>{"/home/op/a.mp4"});
  desktop.answer_files(std::vector<stdfs::path>{"/d/1.png", "/d/2.txt", "/d/3.srt"});
  desktop.answer_files(std::vector<stdfs::path>{});
  desktop.answer_files(fail("dialog broke"));
  EXPECT_EQ(pick(runtime, desktop), (std::vector<std::string>{"/home/op/a.mp4"}));
  EXPECT_EQ(pick(runtime, desktop), (std::vector<std::string>{"/d/1.png", "/d/2.txt", "/d/3.srt"}));
  // Choosing nothing is a success with an empty list, which keeps it apart from a dialog that
  // failed.
  EXPECT_EQ(pick(runtime, desktop), std::vector<std::string>{});
  EXPECT_EQ(pick(runtime, desktop).error().message, kFileSelectionFailed);

  const auto dialogs = desktop.file_dialogs();
  ASSERT_EQ(dialogs.size(), 4u);
  EXPECT_TRUE(dialogs[0].multiple);
  EXPECT_TRUE(dialogs[0].title.empty());
  ASSERT_EQ(dialogs[0].filters.size(), 1u);
  EXPECT_EQ(dialogs[0].filters[0].label, "素材文件");
  EXPECT_EQ(dialogs[0].filters[0].patterns,
            (std::vector<std::string>{"*.mp4", "*.mov", "*.mkv", "*.webm", "*.jpg", "*.jpeg",
                                      "*.png", "*.webp", "*.mp3", "*.wav", "*.m4a", "*.aac",
                                      "*.txt", "*.srt", "*.vtt"}));
}

} // namespace
} // namespace kavro::assets

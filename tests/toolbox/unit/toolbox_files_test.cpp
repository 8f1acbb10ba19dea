/*
 * Exercises saving tool files, finding the downloads folder, and the folder, APK and clipboard
 * calls of the desktop. The file tests work on real files in a temporary folder and check both the
 * returned path or error and what is left on disk. The desktop test queues answers on a fake
 * desktop before each dialog call, then inspects the dialogs it recorded. Environment variables
 * come from a map, so the user's own settings play no part.
 */
#include "platform/downloads_folder.hpp"
#include "tests/core/async/support.hpp"
#include "tests/support/fake_desktop.hpp"
#include "tests/support/temp_folder.hpp"
#include "toolbox/detail/desktop_dialogs.hpp"
#include "toolbox/detail/tool_files.hpp"

#include <gtest/gtest.h>
#include <map>

namespace kavro::toolbox {
namespace {

namespace stdfs = std::filesystem;
using kavro::testing::read_file;
using kavro::testing::TempFolder;
using kavro::testing::write_file;
using Bytes = std::vector<std::uint8_t>;

const Bytes kContent{0x89, 'P', 'N', 'G'};

// An unexpected success becomes a readable text, so the comparison fails with a message instead of
// reading the error of a result that has none.
template <class T> std::string error_of(const Result<T>& result) {
  return result ? std::string("(succeeded)") : result.error().message;
}

TEST(ToolboxToolFiles, names_extensions_and_the_order_of_the_checks) {
  struct Case {
    std::string name;
    std::optional<std::string> last;
  };
  // Both slashes separate and trailing ones are ignored, so "a\b\" gives "b". The last part may
  // have 180 characters but not 181, and a colon in it, "..", a NUL or bytes that are not UTF-8
  // refuse the name.
  const Case cases[] = {
      {"a/b/shot.PNG", "shot.PNG"},
      {"a\\b\\", "b"},
      {std::string(180, 'x'), std::string(180, 'x')},
      {std::string(181, 'x'), std::nullopt},
      {"x\\C:shot.png", std::nullopt},
      {"dir/..", std::nullopt},
      {"", std::nullopt},
      {"/", std::nullopt},
      {"bad\xff.png", std::nullopt},
      // The file system would read "nul".
      {std::string("nul\0name.png", 12), std::nullopt},
      {"照片.png", "照片.png"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tool_file_name(c.name), c.last) << c.name;
  // The extension keeps its case here, and a dot that begins the name starts no extension.
  EXPECT_EQ(file_name_extension("a.tar.MP4"), "MP4");
  EXPECT_FALSE(file_name_extension(".png").has_value());
  EXPECT_FALSE(file_name_extension("photo").has_value());

  TempFolder temp;
  // The folder is passed as a result, so a failed lookup can go straight into the save, as the "no
  // home" check below does.
  const Result<stdfs::path> downloads = temp / "Downloads";
  struct Refusal {
    Bytes bytes;
    std::string name;
    std::string_view error;
  };
  // The first row breaks two rules at once, no bytes and a bad name, and must report the size:
  // that pins the size check ahead of the name check.
  const Refusal refusals[] = {
      {{}, "bad\xff", kToolFileSize},           {kContent, "dir/..", kInvalidFileName},
      {kContent, "photo", kMissingExtension},   {kContent, ".png", kMissingExtension},
      {kContent, "photo.jpeg", kDownloadTypes},
  };
  for (const auto& r : refusals)
    EXPECT_EQ(error_of(save_tool_file_into(downloads, r.name, r.bytes)), r.error) << r.name;
  EXPECT_EQ(error_of(save_tool_file_into(fail(std::string("no home")), "a.png", kContent)),
            "no home");
  // None of the refusals may leave a folder behind, so the checks have to come before the folder
  // is created.
  EXPECT_FALSE(stdfs::exists(temp / "Downloads"));
}

TEST(ToolboxToolFiles, downloads_are_replaced_and_chosen_folders_get_numbered_names) {
  TempFolder temp;
  const Result<stdfs::path> downloads = temp / "Downloads";
  // Nothing has created Downloads yet, so the save must do it, and only the last part of the name
  // is used: no a/b folders appear in the path.
  auto saved = save_tool_file_into(downloads, "a/b/clip.webm", kContent);
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_EQ(*saved, (temp / "Downloads/clip.webm").string());
  ASSERT_TRUE(save_tool_file_into(downloads, "clip.webm", Bytes{'2'}));
  EXPECT_EQ(read_file(temp / "Downloads/clip.webm"), "2");

  const std::string folder = (temp / "chosen").string();
  stdfs::create_directories(folder);
  write_file(temp / "chosen/Shot.PNG", "old");
  write_file(temp / "chosen/Shot_1.png", "old");
  // The name is tried first as given, and Shot.PNG is taken. The numbered names use the lower-case
  // extension, so Shot_1.png is taken too and Shot_2.png is the first free one.
  auto numbered = save_into_directory(folder, "Shot.PNG", kContent);
  ASSERT_TRUE(numbered) << numbered.error().message;
  EXPECT_EQ(*numbered, folder + "/Shot_2.png");
  EXPECT_EQ(read_file(temp / "chosen/Shot.PNG"), "old");
  // The same clip was accepted for Downloads above: a chosen folder has its own list of types.
  EXPECT_EQ(error_of(save_into_directory(folder, "clip.webm", kContent)), kFolderTypes);
  EXPECT_EQ(error_of(save_into_directory("relative", "a.png", kContent)), kInvalidSaveFolder);
  EXPECT_EQ(error_of(save_into_directory(folder + "/Shot.PNG", "a.png", kContent)),
            kInvalidSaveFolder);
  EXPECT_EQ(error_of(save_into_directory(folder, "a.png", {})), kToolFileSize);
  // A dangling link still takes its name: the new file never follows it.
  stdfs::create_symlink(temp / "elsewhere.png", temp / "chosen/link.png");
  EXPECT_EQ(*save_into_directory(folder, "link.png", kContent), folder + "/link_1.png");
  EXPECT_FALSE(stdfs::exists(temp / "elsewhere.png"));
}

TEST(ToolboxToolFiles, a_name_taken_after_every_number_ends_with_the_creation_failing) {
  TempFolder temp;
  write_file(temp / "a.png", "old");
  // Takes the plain name and each number up to the limit, so no candidate is left.
  for (int n = 1; n <= kMaxNumberedToolFiles; ++n)
    write_file(temp / ("a_" + std::to_string(n) + ".png"), "old");
  EXPECT_EQ(error_of(save_into_directory(temp.path().string(), "a.png", kContent)),
            "创建文件失败: File exists");
  // The search must stop at the limit: one number further would have been free.
  EXPECT_FALSE(stdfs::exists(temp / ("a_" + std::to_string(kMaxNumberedToolFiles + 1) + ".png")));
}

TEST(ToolboxToolFiles, the_downloads_folder_follows_the_user_dirs_file) {
  TempFolder temp;
  std::map<std::string, std::string> variables{{"HOME", (temp / "home").string()}};
  // Reads the map by reference, so each change to the variables below is seen by the next lookup.
  auto lookup = [&](std::string_view name) -> std::optional<std::string> {
    const auto found = variables.find(std::string(name));
    if (found == variables.end())
      return std::nullopt;
    return found->second;
  };
  // Without a user-dirs file the answer falls back to Downloads under HOME.
  EXPECT_EQ(*platform::downloads_folder(lookup), temp / "home/Downloads");
  stdfs::create_directories(temp / "home/.config");
  stdfs::create_directories(temp / "cfg");
  write_file(temp / "home/.config/user-dirs.dirs",
             "# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/下载\"\n");
  EXPECT_EQ(*platform::downloads_folder(lookup), temp / "home/下载");
  // Once set, this folder is read in place of home/.config, whose file still names another
  // directory.
  variables["XDG_CONFIG_HOME"] = (temp / "cfg").string();
  write_file(temp / "cfg/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"/srv/dl\"\n");
  EXPECT_EQ(*platform::downloads_folder(lookup), stdfs::path("/srv/dl"));
  // HOME is required even though the file now in use gives an absolute path that does not need it.
  variables.erase("HOME");
  EXPECT_EQ(error_of(platform::downloads_folder(lookup)), platform::kHomeUnset);
}

TEST(ToolboxDesktop, dialogs_answer_paths_or_null_and_the_clipboard_has_a_limit) {
  kavro::testing::FakeDesktop desktop;
  auto& runtime = async::default_runtime();
  // With no answer queued the dialog counts as cancelled, which is a success holding no path
  // rather than an error.
  EXPECT_EQ(*async::testing::block_on(runtime, pick_tool_folder(desktop)), std::nullopt);
  desktop.answer_folder(std::optional<stdfs::path>("/home/u/照片"));
  EXPECT_EQ(*async::testing::block_on(runtime, pick_tool_folder(desktop)), "/home/u/照片");
  desktop.answer_folder(fail(std::string("dialog broke")));
  EXPECT_EQ(error_of(async::testing::block_on(runtime, pick_tool_folder(desktop))), "dialog broke");
  // The failed dialog is counted as well as the cancelled and the answered one.
  ASSERT_EQ(desktop.folder_dialogs().size(), 3u);
  EXPECT_EQ(desktop.folder_dialogs().front().title, kSaveFolderTitle);

  EXPECT_EQ(*async::testing::block_on(runtime, pick_apk_file(desktop)), std::nullopt);
  desktop.answer_files(std::vector<stdfs::path>{"/tmp/app.apk"});
  EXPECT_EQ(*async::testing::block_on(runtime, pick_apk_file(desktop)), "/tmp/app.apk");
  // The byte 0xff cannot occur in UTF-8, so this path could not be handed on as text.
  desktop.answer_files(std::vector<stdfs::path>{"/tmp/bad\xff.apk"});
  EXPECT_EQ(error_of(async::testing::block_on(runtime, pick_apk_file(desktop))), kApkPathInvalid);
  const auto dialog = desktop.file_dialogs().front();
  EXPECT_EQ(dialog.title, kApkDialogTitle);
  EXPECT_EQ(dialog.default_extension, "apk");
  ASSERT_EQ(dialog.filters.size(), 2u);
  EXPECT_EQ(dialog.filters[0].label, "Android APK (*.apk)");
  EXPECT_EQ(dialog.filters[0].patterns, std::vector<std::string>{"*.apk"});
  EXPECT_EQ(dialog.filters[1].label, "所有文件 (*.*)");
  EXPECT_EQ(dialog.filters[1].patterns, std::vector<std::string>{"*"});
  EXPECT_FALSE(dialog.multiple);

  const std::string limit(kMaxClipboardBytes, 'a');
  ASSERT_TRUE(write_system_clipboard_text(desktop, limit));
  EXPECT_EQ(desktop.clipboard(), limit);
  // The limit is in bytes and inclusive; one byte more is refused before the clipboard is touched,
  // so the earlier text stays.
  EXPECT_EQ(error_of(write_system_clipboard_text(desktop, limit + "b")), kClipboardTooLong);
  EXPECT_EQ(desktop.clipboard(), limit);
  ASSERT_TRUE(write_system_clipboard_text(desktop, ""));
  // Unlike a dialog's error, the desktop's own reason is replaced by a fixed text.
  desktop.fail_clipboard("no display");
  EXPECT_EQ(error_of(write_system_clipboard_text(desktop, "x")), kClipboardWriteFailed);
}

} // namespace
} // namespace kavro::toolbox

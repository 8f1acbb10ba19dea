// The toolbox's dialogs and clipboard through the program's real desktop layer: the commands are
// called from its page, the dialogs answered as the operator would, the clipboard read back by
// another X client.
#include "tests/app/desktop_fixture.hpp"
#include "tests/app/devtools_page.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kavro::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// The tests find the dialogs by these window titles, so a changed title shows up as a missing
// dialog.
constexpr std::string_view kFolderDialogTitle = "选择保存文件夹";
constexpr std::string_view kApkDialogTitle = "选择APK安装包";
// The longest text the clipboard command accepts, 256 * 1024. The tests fill it with ASCII
// letters, for which bytes and characters count the same.
constexpr std::size_t kClipboardLimit = 262'144;

// A dialog command replies only after its dialog is answered, so the tests split it: start_call
// sends it, answer_dialog acts as the operator, and await_reply takes the result. Commands without
// a dialog use call, which does both at once.
class ToolboxDesktopTest : public DesktopTest {
protected:
  void SetUp() override {
    DesktopTest::SetUp();
    run = start();
    ASSERT_TRUE(wait_until_ready()) << "the page never became ready";
    // The page connection is made only after the program reports ready.
    page = std::make_unique<DevToolsPage>(kDebuggingPort);
  }
  void TearDown() override {
    page.reset();
    // The run is still null when the set-up failed before the start.
    if (run)
      run->terminate();
    DesktopTest::TearDown();
  }

  // Waits for the dialog, gives it the input focus and types `keys` (then Return), or presses
  // Escape when there are none.
  void answer_dialog(std::string_view title, std::optional<std::string> keys) {
    // A failed ASSERT here leaves only this helper, not the test that called it, so the test goes
    // on to its await_reply.
    auto dialog = display.wait_for_window(title);
    ASSERT_TRUE(dialog) << "no dialog " << title;
    display.touch(*dialog);
    display.set_focus(*dialog);
    // Key presses go to whichever window has the focus, so typing before the dialog holds it could
    // send them elsewhere.
    ASSERT_TRUE(eventually_seen([&] { return display.focused_top_level() == dialog; }));
    if (keys) {
      // Ctrl+A is not needed: a fresh dialog's name field is empty.
      display.type_text(*keys);
      display.press_key("Return");
    } else {
      display.press_key("Escape");
    }
  }

  // Standard error is discarded, so an xclip that fails or cannot be run shows up as an empty or
  // short text in the comparison.
  std::string clipboard() { return capture_output({"xclip", "-o", "-selection", "clipboard"}); }

  X11Display display;
  std::unique_ptr<ProgramRun> run;
  std::unique_ptr<DevToolsPage> page;
};

TEST_F(ToolboxDesktopTest, folder_and_apk_dialogs_answer_null_on_cancel_and_the_chosen_path) {
  const auto chosen = temp / "chosen";
  std::filesystem::create_directories(chosen / "inner");
  write_file(chosen / "demo.apk", "apk");

  // Both command names open a dialog with the same title and must treat a cancel alike: null as a
  // successful answer, not an error.
  for (const char* command : {"pick_tool_folder", "local_tools_pick_folder"}) {
    const int cancelled = page->start_call(command, "{}");
    answer_dialog(kFolderDialogTitle, std::nullopt);
    EXPECT_EQ(page->await_reply(cancelled), "ok null") << command;
  }
  const int folder = page->start_call("pick_tool_folder", "{}");
  answer_dialog(kFolderDialogTitle, (chosen / "inner").string());
  // The reply carries the path as a JSON string, so the expected text is built with dump to get
  // the same quoting and escapes.
  EXPECT_EQ(page->await_reply(folder), "ok " + Json((chosen / "inner").string()).dump());

  const int apk_cancelled = page->start_call("pick_apk_file", "{}");
  answer_dialog(kApkDialogTitle, std::nullopt);
  EXPECT_EQ(page->await_reply(apk_cancelled), "ok null");
  // A typed name without an extension gets ".apk".
  const int apk = page->start_call("pick_apk_file", "{}");
  // The typed path ends in "demo", while the file made above is demo.apk, and the reply has to
  // name that file.
  answer_dialog(kApkDialogTitle, (chosen / "demo").string());
  EXPECT_EQ(page->await_reply(apk), "ok " + Json((chosen / "demo.apk").string()).dump());
}

TEST_F(ToolboxDesktopTest, clipboard_text_is_read_back_and_an_over_long_text_leaves_it) {
  // Chinese characters and a tab check that the text comes through unchanged in encoding and white
  // space.
  const std::string text = "剪贴板 text\twith a tab";
  EXPECT_EQ(page->call("write_system_clipboard_text", Json{{"text", text}}.dump()), "ok null");
  EXPECT_EQ(clipboard(), text);
  // A text of exactly the limit is accepted and one character more, 262,145, is refused. The
  // accepted text then stays on the clipboard, which shows that the refusal came before any write.
  const std::string at_limit(kClipboardLimit, 'a');
  EXPECT_EQ(page->call("write_system_clipboard_text", Json{{"text", at_limit}}.dump()), "ok null");
  EXPECT_EQ(clipboard(), at_limit);
  EXPECT_EQ(page->call("write_system_clipboard_text", Json{{"text", at_limit + "b"}}.dump()),
            "error " + Json("剪贴板文字超过安全上限").dump());
  EXPECT_EQ(clipboard(), at_limit) << "the refused text replaced nothing";
}

TEST_F(ToolboxDesktopTest, tool_files_go_to_downloads_and_to_a_free_name_in_the_chosen_folder) {
  const auto home = temp / "home";
  std::filesystem::create_directories(home / ".config");
  // The download folder is taken from this file, with $HOME standing for `home`. The test does not
  // create the folder itself, so saving has to make it.
  write_file(home / ".config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/下载\"\n");
  const std::string png = R"({"fileName":"Shot.png","bytes":[137,80,78,71]})";
  EXPECT_EQ(page->call("save_tool_file", png),
            "ok " + Json((home / "下载/Shot.png").string()).dump());
  // Byte 137 is 0x89, and 80, 78, 71 are the letters P, N, G. The hex escape ends at the P, which
  // is no hex digit.
  EXPECT_EQ(read_file(home / "下载/Shot.png"), "\x89PNG");

  const auto chosen = temp / "chosen";
  std::filesystem::create_directories(chosen);
  // With Shot.png and Shot_1.png taken, the first free name is Shot_2.png.
  write_file(chosen / "Shot.png", "old");
  write_file(chosen / "Shot_1.png", "old");
  const int folder = page->start_call("pick_tool_folder", "{}");
  answer_dialog(kFolderDialogTitle, chosen.string());
  ASSERT_EQ(page->await_reply(folder), "ok " + Json(chosen.string()).dump());
  EXPECT_EQ(page->call("save_tool_file_to_directory",
                       R"({"directory":)" + Json(chosen.string()).dump() +
                           R"(,"fileName":"Shot.png","bytes":[137,80,78,71]})"),
            "ok " + Json((chosen / "Shot_2.png").string()).dump());
  EXPECT_EQ(read_file(chosen / "Shot_2.png"), "\x89PNG");
  // The file already there keeps its content, so the save did not overwrite it.
  EXPECT_EQ(read_file(chosen / "Shot.png"), "old");
}

} // namespace
} // namespace kavro::testing

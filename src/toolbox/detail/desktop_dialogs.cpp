/*
 * Wraps the blocking folder and file dialogs as coroutines and writes text to the system
 * clipboard. Each dialog function turns the desktop layer's answer into an error, a null for a
 * cancelled dialog or a UTF-8 path, and its coroutine only moves that call to the blocking pool.
 */
#include "toolbox/detail/desktop_dialogs.hpp"

#include "core/async/runtime.hpp"
#include "core/text/utf8.hpp"

namespace kavro::toolbox {
namespace {

namespace asio = boost::asio;

Result<std::optional<std::string>> show_save_folder_dialog(platform::Desktop& desktop) {
  platform::FolderDialog dialog;
  dialog.title = std::string(kSaveFolderTitle);
  auto chosen = desktop.pick_folder(dialog);
  if (!chosen)
    return fail(std::move(chosen.error()));
  if (!chosen->has_value())
    return std::optional<std::string>();
  // A chosen but empty path is an error, kept apart from the null of a cancelled dialog.
  if ((*chosen)->empty())
    return fail(kFolderUnreadable);
  return std::optional<std::string>(text::decode_utf8_lossy((*chosen)->native()));
}

Result<std::optional<std::string>> show_apk_file_dialog(platform::Desktop& desktop) {
  platform::OpenFileDialog dialog;
  dialog.title = std::string(kApkDialogTitle);
  // "*" is every file here: "*.*" would leave out names without a dot.
  dialog.filters = {{"Android APK (*.apk)", {"*.apk"}}, {"所有文件 (*.*)", {"*"}}};
  dialog.default_extension = "apk";
  auto chosen = desktop.pick_files(dialog);
  if (!chosen)
    return fail(std::move(chosen.error()));
  if (chosen->empty())
    return std::optional<std::string>();
  // Only the first file counts. Its path must be valid UTF-8 as it stands, since a lossy copy
  // would no longer name the same file.
  const std::string& path = chosen->front().native();
  if (!text::is_valid_utf8(path))
    return fail(kApkPathInvalid);
  return std::optional<std::string>(path);
}

} // namespace

// The desktop is held by pointer across the suspension, so it must outlive the awaited dialog.
asio::awaitable<Result<std::optional<std::string>>> pick_tool_folder(platform::Desktop& desktop) {
  platform::Desktop* const shown = &desktop;
  co_return co_await async::run_blocking([shown] { return show_save_folder_dialog(*shown); });
}

asio::awaitable<Result<std::optional<std::string>>> pick_apk_file(platform::Desktop& desktop) {
  platform::Desktop* const shown = &desktop;
  co_return co_await async::run_blocking([shown] { return show_apk_file_dialog(*shown); });
}

Result<void> write_system_clipboard_text(platform::Desktop& desktop, const std::string& text) {
  // The limit counts bytes, not characters: with three-byte characters, 87,381 of them still fit.
  if (text.size() > kMaxClipboardBytes)
    return fail(kClipboardTooLong);
  if (!desktop.set_clipboard_text(text))
    return fail(kClipboardWriteFailed);
  return {};
}

} // namespace kavro::toolbox

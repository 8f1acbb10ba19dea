#pragma once

// The folder and APK dialogs of the toolbox pages and the system clipboard, through the desktop
// layer. Dialogs block, so they run on the blocking pool; cancelling one answers null.

#include "core/result.hpp"
#include "platform/desktop.hpp"

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kavro::toolbox {

inline constexpr std::string_view kSaveFolderTitle = "选择保存文件夹";
inline constexpr std::string_view kApkDialogTitle = "选择APK安装包";
inline constexpr std::string_view kFolderUnreadable = "无法读取选择的文件夹";
inline constexpr std::string_view kApkPathInvalid = "选择的APK路径无效";
inline constexpr std::size_t kMaxClipboardBytes = 262'144;
inline constexpr std::string_view kClipboardTooLong = "剪贴板文字超过安全上限";
// The desktop layer gives no system error code; the text keeps the front end's form.
inline constexpr std::string_view kClipboardWriteFailed = "写入 Windows 系统剪贴板失败（0）";

// Serves pick_tool_folder and local_tools_pick_folder: the dialog's worker cannot fail here
// (the pool runs it to its end), so the two answer alike.
boost::asio::awaitable<Result<std::optional<std::string>>>
pick_tool_folder(platform::Desktop& desktop);
boost::asio::awaitable<Result<std::optional<std::string>>>
pick_apk_file(platform::Desktop& desktop);

// At most 262144 bytes; runs on the calling (the shell's main) thread.
Result<void> write_system_clipboard_text(platform::Desktop& desktop, const std::string& text);

} // namespace kavro::toolbox

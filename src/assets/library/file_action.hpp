#pragma once

// An asset's file from the front end: opened with the program the desktop associates with it,
// its folder opened, or a small text or subtitle file read for an in-page preview; and the
// library's file dialog. Nothing here changes a record or a file.

#include "assets/db/asset_database.hpp"
#include "core/result.hpp"
#include "platform/desktop.hpp"
#include "shell/path_policy.hpp"

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::assets {

inline constexpr std::uint64_t kTextPreviewLimit = 2097152;

inline constexpr std::string_view kPreviewTooLarge = "文本超过预览限制";
inline constexpr std::string_view kTextNotUtf8 = "文本不是 UTF-8 编码";
inline constexpr std::string_view kInvalidAction = "操作无效";
inline constexpr std::string_view kCannotOpenFile = "无法打开文件";
inline constexpr std::string_view kFileSelectionFailed = "文件选择失败";
inline constexpr std::string_view kPickerFailed = "选择器异常";

// "open", "folder" (both answer the empty text) or "text" (the whole file as UTF-8 text, for a
// subtitle or text asset of at most 2 MiB by its recorded size and by its size on disk now). The
// record is read under the lock of `database`; the path is checked against `policy` before the
// action is looked at. Blocking.
Result<std::string> run_asset_file_action(AssetDbConnection& database,
                                          const shell::PathPolicySettings& policy,
                                          platform::Desktop& desktop, std::string_view id,
                                          std::string_view action);

// The multi-select open-file dialog restricted to the library's media types: the chosen full
// paths, an empty list on cancel. Blocking.
Result<std::vector<std::string>> show_asset_file_dialog(platform::Desktop& desktop);

// The dialog on the blocking pool; "选择器异常" when that job breaks off.
boost::asio::awaitable<Result<std::vector<std::string>>>
pick_asset_files(platform::Desktop& desktop);

} // namespace kavro::assets

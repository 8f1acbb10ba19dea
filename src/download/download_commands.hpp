#pragma once

// The download commands of the front end: resolve and its cancel, start, control, open, clear,
// settings, snapshot and the name test, on the download service they are handed.

#include "core/result.hpp"
#include "download/download_service.hpp"
#include "shell/commands/command_registry.hpp"

#include <string_view>

namespace kavro::download {

inline constexpr std::string_view kFileNotFinished = "文件尚未完成";
inline constexpr std::string_view kLocalFileGone = "本地文件已移动或删除";
inline constexpr std::string_view kCannotOpenType = "不能打开该类型文件";
inline constexpr std::string_view kCannotOpenFile = "无法打开本地文件";
inline constexpr std::string_view kStartFailed = "DOWNLOAD_FAILED: 无法创建下载任务";

// Registers the nine commands; the service outlives the registry.
[[nodiscard]] Status register_download_commands(shell::CommandRegistry& registry,
                                                DownloadService& service);

} // namespace kavro::download

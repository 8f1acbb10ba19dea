#pragma once

// Background music for a project: the operator picks a local file in the desktop's open-file
// dialog, a copy lands in the project's `assets/audio` under a fresh name, and the copy becomes
// the project's music with the default mix. The project never names the chosen file itself, so
// moving or deleting it later changes nothing.

#include "ai/records/ai_project.hpp"
#include "ai/studio/service_environment.hpp"
#include "core/result.hpp"
#include "platform/desktop.hpp"

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kavro::ai {

inline constexpr std::string_view kMusicProjectInvalid = "无效项目";
inline constexpr std::string_view kMusicPickerBroke = "音乐选择器失败";
inline constexpr std::string_view kMusicPickerUnavailable = "无法打开Windows 音乐选择器";
inline constexpr std::string_view kMusicPathNotText = "选择的音乐路径无效";
inline constexpr std::string_view kMusicRefused = "请选择不超过 200MB 的音乐文件";
inline constexpr std::string_view kMusicUnreadable = "无法读取音乐";
inline constexpr std::string_view kMusicFolderFailed = "创建音乐目录失败";
inline constexpr std::string_view kMusicCopyFailed = "复制音乐失败";
inline constexpr std::string_view kMusicImportBroke = "导入音乐失败";
inline constexpr std::string_view kMusicDestinationNotText = "音乐路径无效";

inline constexpr std::uintmax_t kMaxMusicBytes = 209'715'200;

// The dialog the operator chooses the music in.
platform::OpenFileDialog music_file_dialog();

// The chosen file, none when the operator cancelled. Blocks until the dialog closes.
Result<std::optional<std::filesystem::path>> pick_music_file(platform::Desktop& desktop);

// The import; the project as stored after it, or none when the dialog was cancelled (then
// nothing is created or changed). The dialog, the copy and the project update run on the
// blocking pool.
boost::asio::awaitable<Result<std::optional<AiProject>>>
import_music(platform::Desktop& desktop, std::string project_id,
             const AiServiceEnvironment& environment);

} // namespace kavro::ai

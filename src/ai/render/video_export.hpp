#pragma once

// Exporting a project's render to a place on this PC that the operator picks in the desktop's
// save dialog. Before the dialog opens, the project's `finalVideoPath` must be the render file
// of that very project (both resolved); after it, the target must be an MP4 name and must not be
// the render file itself. The copy replaces the target whole or not at all.

#include "ai/studio/service_environment.hpp"
#include "core/json/record.hpp"
#include "core/result.hpp"
#include "platform/desktop.hpp"

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kavro::ai {

inline constexpr std::string_view kExportProjectIdInvalid = "作品 ID 无效";
inline constexpr std::string_view kExportProjectNotFound = "找不到本地作品";
inline constexpr std::string_view kExportNotRendered = "请先在本机合成 MP4";
inline constexpr std::string_view kExportRenderMissing = "作品 MP4 文件不存在";
inline constexpr std::string_view kExportRenderElsewhere = "视频路径不在当前作品渲染目录内";
inline constexpr std::string_view kExportDialogUnavailable = "无法打开 Windows 视频保存对话框";
inline constexpr std::string_view kExportPathInvalid = "导出路径无效";
inline constexpr std::string_view kExportNeedsMp4 = "导出目标必须使用 MP4 扩展名";
inline constexpr std::string_view kExportOverRender = "导出位置不能覆盖作品原始渲染文件";
inline constexpr std::string_view kExportCopyFailedPrefix = "复制视频失败：";
inline constexpr std::string_view kExportTaskBroke = "导出任务异常退出";

struct ExportedVideo {
  std::string path;
  std::uint64_t bytes = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t duration_seconds = 0;

  using E = ExportedVideo;
  static constexpr auto json_record = json::record(
      "struct ExportedVideo", json::field("path", &E::path), json::field("bytes", &E::bytes),
      json::field("width", &E::width), json::field("height", &E::height),
      json::field("durationSeconds", &E::duration_seconds));
};

// The save dialog of the export.
platform::SaveFileDialog export_video_dialog();

// The chosen target with ".mp4" added when its name has no extension; none when the name is not
// to be used as it is (the caller tells which).
std::filesystem::path with_default_mp4_extension(std::filesystem::path target);
bool has_mp4_extension(const std::filesystem::path& target);

// The exported file, or none when the operator cancelled the dialog.
boost::asio::awaitable<Result<std::optional<ExportedVideo>>>
export_video(platform::Desktop& desktop, std::string project_id,
             const AiServiceEnvironment& environment);

} // namespace kavro::ai

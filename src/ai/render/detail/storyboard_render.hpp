#pragma once

// A project's storyboard rendered into one MP4 with the packaged FFmpeg: one clip per scene of
// fixed size, 30 frames a second and whole seconds, with its voice-over or silence, then a final
// pass that joins the clips and may burn in the captions and mix music under the voice.

#include "ai/records/ai_scene.hpp"
#include "ai/records/project_settings.hpp"
#include "ai/render/detail/render_arguments.hpp"
#include "ai/studio/job_tables.hpp"
#include "core/result.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::ai {

inline constexpr std::string_view kUnsupportedRatio = "不支持的视频比例";
inline constexpr std::string_view kNoScenesToRender = "没有可合成的分镜";
inline constexpr std::string_view kAssetsFolderUnavailable = "作品素材目录不可用";
inline constexpr std::string_view kWorkFolderFailedPrefix = "创建渲染临时目录失败：";
inline constexpr std::string_view kSceneFileOutsideAssets = "素材路径超出作品 assets 目录";
inline constexpr std::string_view kVoiceOverOutsideAssets = "配音路径超出作品 assets 目录";
inline constexpr std::string_view kInvalidRenderOutput = "无效的渲染输出路径";
inline constexpr std::string_view kCaptionsUnavailable = "字幕文件不可用";
inline constexpr std::string_view kCaptionsCopyFailed = "字幕临时文件写入失败";
inline constexpr std::string_view kMusicMissing = "背景音乐文件不存在";
inline constexpr std::string_view kMusicOutsideAssets = "背景音乐必须在当前作品素材目录内";
inline constexpr std::string_view kMusicSettingsInvalid = "背景音乐参数无效";
inline constexpr std::string_view kFinalVideoNotSavedPrefix = "保存最终视频失败：";

// What a render is given, filled from the saved project.
struct RenderRequest {
  std::filesystem::path project_folder;
  // The project's "renders/final.mp4".
  std::filesystem::path final_video_path;
  // The project's "subtitles/captions.srt".
  std::filesystem::path captions_path;
  std::string aspect_ratio;
  std::vector<AiScene> scenes;
  SubtitleSettings subtitle_settings;
  std::optional<MusicSettings> music;
};

// 1080 x 1080, 1080 x 1920 or 1920 x 1080 for "1:1", "9:16" and "16:9" (byte for byte); else
// "不支持的视频比例".
Result<FrameSize> render_frame_size(std::string_view aspect_ratio);

// The work folder of a render: ".render-" and the job id in the project's "renders" folder.
std::filesystem::path render_work_folder(const std::filesystem::path& project_folder,
                                         std::string_view job_id);

// Runs every FFmpeg pass of the render through `run_ffmpeg_job` under the job id, so the render
// can be cancelled. On success only the final video remains; on failure the work folder stays and
// an earlier final video is untouched. Blocks for the whole render: for a worker of the blocking
// pool.
Status render_storyboard(RenderRegistry& registry, const std::filesystem::path& ffmpeg,
                         std::string_view job_id, const RenderRequest& request);

} // namespace kavro::ai

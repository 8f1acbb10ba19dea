#pragma once

// The generated media of one scene: its current image handed to the web view as a data URL, and
// an earlier version of its image, voice-over or video made current again. Both refuse a file
// that does not lie inside the project's own folder once links are resolved, whatever path the
// document names.

#include "ai/records/ai_project.hpp"
#include "ai/studio/service_environment.hpp"
#include "core/result.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace kavro::ai {

inline constexpr std::string_view kSceneImageIdsInvalid = "无效的作品或镜头 ID";
inline constexpr std::string_view kSceneNotFound = "找不到镜头";
inline constexpr std::string_view kSceneHasNoImage = "镜头尚无图片";
inline constexpr std::string_view kImagesFolderUnavailable = "图片目录不可用";
inline constexpr std::string_view kImageFileMissing = "图片文件不存在";
inline constexpr std::string_view kImageOutsideFolder = "图片路径超出作品素材目录";
inline constexpr std::string_view kImageUnreadable = "读取图片失败";
inline constexpr std::string_view kImageSizeInvalid = "图片文件大小无效";

inline constexpr std::string_view kRestoreArgumentsInvalid = "素材版本参数无效";
inline constexpr std::string_view kRestoreSceneNotFound = "找不到目标镜头";
inline constexpr std::string_view kRevisionNotFound = "找不到素材版本";
inline constexpr std::string_view kProjectFolderUnavailable = "作品目录不可用";
inline constexpr std::string_view kRevisionFileMissing = "素材文件不存在";
inline constexpr std::string_view kRevisionOutsideProject = "素材路径超出作品目录";

inline constexpr std::size_t kMaxSceneImageBytes = 8'388'608;

// "data:image/jpeg;base64,..." (or image/png for anything that is not JPEG) of the scene's
// current image, which must lie in the project's `assets/images`.
Result<std::string> read_scene_image(std::string_view project_id, std::string_view scene_id,
                                     const AiServiceEnvironment& environment);

// Makes the revision `revision_id` of `kind` ("image", "audio" or "video") the scene's current
// one. The whole read-change-save runs under the project's save lock, so a result saved by a job
// meanwhile survives; answers the project as saved.
Result<AiProject> restore_asset_revision(std::string_view project_id, std::string_view scene_id,
                                         std::string_view kind, std::string_view revision_id,
                                         const AiServiceEnvironment& environment);

} // namespace kavro::ai

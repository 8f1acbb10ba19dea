#pragma once

// One new image for one scene: inputs checked before anything is read, the connection resolved
// and checked for images, the prompt given the composition of the project's ratio, the picture
// obtained through the adapter of the connection's protocol, checked, written as a new file
// under "assets/images", recorded as the scene's newest image revision under the project's save
// lock, and handed to the asset library. Files are never overwritten or removed.

#include "ai/media/generation_settings.hpp"
#include "ai/records/asset_revision.hpp"
#include "ai/studio/service_environment.hpp"
#include "core/result.hpp"

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

namespace kavro::ai {

inline constexpr std::string_view kImageProtocolNotDeclared = "此服务未声明支持图片生成";
inline constexpr std::string_view kImageModelRequired = "请填写图片模型 ID";
inline constexpr std::string_view kImageBaseUrlInvalid = "图片API地址无效";
inline constexpr std::string_view kGeneratedImageSize = "生成图片大小无效或超过限制";
inline constexpr std::string_view kGeneratedImageNotPicture = "图片服务未返回有效的 PNG/JPEG 图片";

inline constexpr std::size_t kMaxImagePromptBytes = 8000;
inline constexpr std::string_view kImagesFolder = "assets/images";

// Runs inside the caller's task; once the image bytes are in hand it ends without another
// waiting point, so an abort either finds nothing written or comes too late to matter.
boost::asio::awaitable<Result<AssetRevision>>
generate_scene_image(std::string job_id, std::string project_id, std::string scene_id,
                     std::string provider_id, std::string prompt, AiServiceEnvironment environment,
                     MediaGenerationSettings settings = {});

} // namespace kavro::ai

#pragma once

// Whether the chosen backend can carry the request a scene job assembled, decided before any
// provider is contacted, so that nothing is paid for a request that would fail.

#include "ai/records/video_generation_request.hpp"
#include "ai/tasks/adapters.hpp"
#include "core/result.hpp"

#include <string_view>

namespace kavro::ai {

inline constexpr std::string_view kAdvancedNeedsTemplate =
    "CAPABILITY_UNSUPPORTED：高级视频字段需要请求模板映射";
inline constexpr std::string_view kAdvancedInputsUnsupported =
    "CAPABILITY_UNSUPPORTED：当前原生适配器尚未接入这些高级输入，请使用明确映射的通用协议";
inline constexpr std::string_view kVeoExtensionsUnsupported =
    "CAPABILITY_UNSUPPORTED：Veo当前适配器不支持这些扩展字段";
inline constexpr std::string_view kVeoReferenceModes =
    "Veo参考图片最多3张，首尾帧与参考图片模式不能混用";
inline constexpr std::string_view kVeoImagesNeedVeo31 =
    "CAPABILITY_UNSUPPORTED：图片输入仅对已核验的Veo3.1协议启用";
inline constexpr std::string_view kVeoNeedsEightSeconds = "Veo参考图片、首尾帧或1080p请使用8秒";
inline constexpr std::string_view kVeoResolutionUnsupported = "当前Veo适配器仅声明720p/1080p";

Status check_video_capabilities(const VideoBackend& backend, const VideoGenerationRequest& request);
Status check_veo_request(const VideoAdapter& adapter, const VideoGenerationRequest& request);

} // namespace kavro::ai

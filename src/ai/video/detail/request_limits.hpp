#pragma once

// The bounds of one scene's video request, held before any provider is called, and the variables
// with which a user-defined body template places every input of the request.

#include "ai/records/video_generation_request.hpp"
#include "ai/transport/safe_mapping.hpp"
#include "core/result.hpp"

#include <string_view>

namespace kavro::ai {

inline constexpr std::string_view kVideoRequestOverLimits = "视频请求超出安全限制";
inline constexpr std::string_view kVideoOptionsInvalid = "视频扩展参数无效";
inline constexpr std::string_view kVideoOptionsTooLarge = "视频扩展参数过大";
inline constexpr std::string_view kVideoQualityInvalid = "视频质量配置无效";

inline constexpr std::size_t kMaxVideoPromptBytes = 8000;
inline constexpr std::size_t kMaxNegativePromptBytes = 4000;
inline constexpr std::size_t kMaxProviderOptionsBytes = 16000;
inline constexpr std::size_t kMaxQualityBytes = 50;

Status check_video_request_limits(const VideoGenerationRequest& request);

// The 21 variables; absent values are null, never missing.
TemplateVariables video_request_variables(const VideoGenerationRequest& request);

} // namespace kavro::ai

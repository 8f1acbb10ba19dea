#pragma once

// The create-task request of each native adapter: a path relative to the base URL and a JSON
// body, built from the job's prompt, ratio and duration. Nothing is sent here: the capability
// checks build it as a dry run first, so an impossible request is refused before anything is
// paid for.

#include "ai/tasks/adapters.hpp"
#include "core/json/value.hpp"
#include "core/result.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace kavro::ai {

inline constexpr std::string_view kWanDurationUnsupported = "Wan2.7 支持 2–15 秒";
inline constexpr std::string_view kArkDurationUnsupported =
    "Seedance 视频镜头请使用 2–15 秒；具体范围由所选模型校验";
inline constexpr std::string_view kVeoShapeUnsupported = "Veo 支持 9:16/16:9，镜头时长为 4/6/8 秒";
inline constexpr std::string_view kLumaDurationUnsupported = "Luma Ray 3.2 支持 5/10 秒";
inline constexpr std::string_view kOmniSquareUnsupported = "Gemini Omni 视频不支持方形画幅";
inline constexpr std::string_view kMinimaxDurationUnsupported = "MiniMax H3 支持 5–15 秒";
inline constexpr std::string_view kKlingDurationUnsupported = "Kling 兼容视频协议支持 5/10 秒";
inline constexpr std::string_view kRunwayCatalogueUnavailable = "视频模型目录不可用";
inline constexpr std::string_view kRunwayRatioUnsupported = "此 Runway 模型不支持当前画幅";
inline constexpr std::string_view kRunwayEntryIncompatible =
    "Runway 模型时长或提示词与已确认能力不兼容";
inline constexpr std::string_view kGenericVideoConfigMissing = "缺少通用视频配置";

inline constexpr std::size_t kMaxRunwayPromptScalars = 1000;

struct VideoSubmitRequest {
  std::string path;
  json::Value body;
};

Result<VideoSubmitRequest> build_video_submit_request(const VideoAdapter& adapter,
                                                      std::string_view prompt,
                                                      std::string_view aspect_ratio,
                                                      std::uint32_t duration);

// The built-in catalogue of the models offered through the Runway-style adapter.
Result<json::Value> runway_model_catalogue();

} // namespace kavro::ai

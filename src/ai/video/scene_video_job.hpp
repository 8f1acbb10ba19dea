#pragma once

// One scene's video from a video provider, built around one rule: a scene never gets a second
// paid task while an earlier one may still be charged. The scene's stored task is the evidence:
// written "submitting" before the provider is contacted, given the ticket as soon as the provider
// accepted, and kept with its last error; a later job resumes it (same inputs, known by their
// fingerprint) or is refused until it has visibly ended.

#include "ai/records/asset_revision.hpp"
#include "ai/records/provider_profile.hpp"
#include "ai/records/video_generation_request.hpp"
#include "ai/records/video_task.hpp"
#include "ai/video/detail/video_wait.hpp"
#include "core/result.hpp"
#include "shell/commands/app_handle.hpp"
#include "shell/commands/job_registration.hpp"

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace kavro::ai {

inline constexpr std::string_view kVideoJobArgumentsInvalid = "视频任务参数无效";
inline constexpr std::string_view kVideoCapabilityMissing = "请选择已启用的视频模型";
inline constexpr std::string_view kVideoSceneMissing = "找不到镜头";
inline constexpr std::string_view kVideoRequestInvalid = "视频请求无效";
inline constexpr std::string_view kVideoAdvancedNotObject = "视频高级参数必须是JSON对象";
inline constexpr std::string_view kVideoAdvancedOverrides =
    "视频高级设置不能覆盖当前模型、镜头和画幅";
inline constexpr std::string_view kVideoAdvancedUnreadable = "视频高级参数格式无效";
inline constexpr std::string_view kNoResumableVideoTask =
    "没有匹配当前画幅、镜头和服务的可恢复视频任务；请单独生成该镜头";
inline constexpr std::string_view kResumedTaskEnded =
    "原视频任务已失败或取消；请确认费用后单独重新生成这个镜头";
inline constexpr std::string_view kReadyVideoRevisionMissing = "已完成视频缺少素材版本";
inline constexpr std::string_view kEarlierVideoSubmitUnconfirmed =
    "上次视频提交结果未确认，请先核对供应商任务记录，避免重复扣费";
inline constexpr std::string_view kSceneVideoTaskActive =
    "当前镜头已有未确认或运行中的视频任务；请恢复原任务，不要重复提交";

inline constexpr std::size_t kMaxVideoJobPromptBytes = 8000;

struct VideoJobArguments {
  std::string job_id;
  std::string project_id;
  std::string scene_id;
  std::string provider_id;
  std::string prompt;
  bool resume = false;
};

// What a job reads and writes outside its arguments.
using VideoJobContext = VideoWaitContext;

// `registration` is told once the job is in the video job table, where a cancel finds it, or has
// been refused.
boost::asio::awaitable<Result<AssetRevision>> run_video_job(shell::AppHandle& app,
                                                            VideoJobArguments arguments,
                                                            const VideoJobContext& context,
                                                            shell::JobRegistration registration);

// The request of a scene changed by the connection's "videoRequest" object: every member but
// `prompt`, `model` and `aspectRatio` may be set, changed or cleared; names that are no member of
// the request are dropped.
Result<VideoGenerationRequest> apply_advanced_video_parameters(VideoGenerationRequest request,
                                                               const json::Value& video_request);

// What identifies the job's paid inputs, to recognise a task made from the same ones.
struct VideoJobInputs {
  std::string fingerprint;
  std::string protocol;
  std::string provider_id;
  std::string prompt;
  std::string aspect_ratio;
  std::uint32_t duration_seconds = 0;
};

// The stored task when it was made from the same inputs; a fal-kling task also in the basic form
// keyed by the bare provider id.
std::optional<VideoTask> find_resumable_video_task(const std::optional<VideoTask>& stored,
                                                   const VideoJobInputs& inputs);
bool is_video_task_active(const std::optional<VideoTask>& stored);
// The refusals by which a provider declines a task without creating it (HTTP 400, 401, 402, 403,
// 404, 422, 429).
bool is_provider_rejection(std::string_view error);

} // namespace kavro::ai

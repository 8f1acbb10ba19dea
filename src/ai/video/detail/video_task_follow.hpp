#pragma once

// The two provider exchanges of a waiting video job, by backend kind: the task's state, and the
// finished video fetched into a destination file. A synchronous task was finished at submission:
// its state and its video come from the file the submission stored, and no provider is asked.

#include "ai/records/video_task.hpp"
#include "ai/tasks/adapters.hpp"
#include "ai/tasks/task_states.hpp"
#include "ai/video/video_submit.hpp"
#include "core/result.hpp"

#include <boost/asio/awaitable.hpp>
#include <filesystem>

namespace kavro::ai {

inline constexpr std::string_view kOpenAiStatusUnanswered = "视频任务查询失败，原任务已保留";
inline constexpr std::string_view kFalStatusUnanswered =
    "视频状态查询失败；任务已保留，可继续查询而不重新扣费";
inline constexpr std::string_view kFalResultUnanswered = "读取视频结果失败；可继续下载原任务";
inline constexpr std::string_view kNativeResultUrlInvalid = "结果地址无效";
inline constexpr std::string_view kInlineVideoNotMp4 = "异步媒体结果不是MP4";
inline constexpr std::string_view kGoogleDownloadForeign =
    "Google 下载地址来源不匹配，拒绝传递密钥";
inline constexpr std::string_view kSyncVideoMissing =
    "同步视频结果不存在，请检查原任务，禁止自动重新提交收费";
inline constexpr std::string_view kSyncVideoCopyFailed = "保存同步视频结果失败";
inline constexpr std::string_view kSyncVideoRenameFailed = "视频保存失败";

boost::asio::awaitable<Result<TaskState>> query_backend_task_state(const VideoBackend& backend,
                                                                   const VideoTicket& ticket,
                                                                   const VideoCallContext& context);

boost::asio::awaitable<Status> fetch_backend_video(const VideoBackend& backend,
                                                   const VideoTicket& ticket,
                                                   const std::filesystem::path& destination,
                                                   const VideoCallContext& context);

} // namespace kavro::ai

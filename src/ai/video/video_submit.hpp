#pragma once

// One paid video task started at a provider, answered with the ticket by which it is followed.
// Nothing is retried: a submit without reply, or a reply without a task id, may have left a task
// that is running and charged, and its text says so. Every outcome also tells whether a request
// may have reached the provider, so the caller knows whether anything can have been charged.

#include "ai/records/video_task.hpp"
#include "ai/tasks/adapters.hpp"
#include "ai/transport/client.hpp"
#include "ai/transport/upload_registry.hpp"
#include "ai/transport/video_target_locks.hpp"
#include "ai/video/detail/submission_replies.hpp"
#include "core/result.hpp"
#include "shell/runtime_root.hpp"

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace kavro::ai {

inline constexpr std::string_view kSubmitMethodInvalid = "提交方法无效";
inline constexpr std::string_view kOpenAiSubmitUnconfirmed = "视频提交结果未确认，请勿重复提交";
inline constexpr std::string_view kFalQueueUrlInvalid = "视频提交地址无效";
inline constexpr std::string_view kFalSubmitUnconfirmed =
    "视频提交连接失败；请勿立即重复提交，检查供应商任务记录";
inline constexpr std::string_view kSyncVideoModelMissing = "请选择视频模型";
inline constexpr std::string_view kVideoReplyIncompatible = "视频接口响应格式不兼容";
inline constexpr std::string_view kQueueReplyIncompatible = "视频服务返回了不兼容的 JSON";
inline constexpr std::string_view kSyncVideoIdentityInvalid = "同步视频结果身份无效";

inline constexpr std::string_view kSyncVideoFolder = "ai-sync-video";
inline constexpr std::string_view kSyncTicketScheme = "kavro-sync://";

// The ticket, or the error; `request_may_have_left` is false only when the failure came before
// any byte was sent, so that nothing can have been charged.
struct VideoSubmission {
  Result<VideoTicket> ticket;
  bool request_may_have_left = false;
};

// How the provider calls of one job reach the providers, and where they keep what they make: the
// synchronous videos under the runtime root, the files they upload as `uploads` authorised them,
// each video they write under its lock in `video_targets`.
struct VideoCallContext {
  const shell::RuntimeRootSlot& root_slot;
  TransportSettings transport;
  UploadRegistry& uploads;
  VideoTargetLocks& video_targets;
};

struct AiServiceEnvironment;
// The environment's root, uploads and video locks, with `transport`.
VideoCallContext video_calls_of(const AiServiceEnvironment& environment,
                                TransportSettings transport);

boost::asio::awaitable<VideoSubmission>
submit_video_task_reporting(const VideoBackend& backend, std::string_view prompt,
                            std::string_view aspect_ratio, std::uint32_t duration_seconds,
                            const VideoCallContext& context);

boost::asio::awaitable<Result<VideoTicket>> submit_video_task(const VideoBackend& backend,
                                                              std::string_view prompt,
                                                              std::string_view aspect_ratio,
                                                              std::uint32_t duration_seconds,
                                                              const VideoCallContext& context);

// The create method the native and the template submissions share: the mapping's
// `createMethod`, else POST; "提交方法无效" for no method token. (Their task ids and tickets:
// submission_replies.hpp.)
Result<std::string> native_create_method(const VideoAdapter& adapter);

// A reply of the OpenAI video API and of the fal queue: 2xx, at most 2 MiB, JSON.
boost::asio::awaitable<Result<json::Value>> read_video_json_reply(http::Response response);
boost::asio::awaitable<Result<json::Value>> read_queue_json_reply(http::Response response);

// "<runtime root>/ai-sync-video/<id>.mp4" for a UUID id, the folder created.
Result<std::filesystem::path> sync_video_result_path(std::string_view task_id,
                                                     const shell::RuntimeRootSlot& root_slot);

} // namespace kavro::ai

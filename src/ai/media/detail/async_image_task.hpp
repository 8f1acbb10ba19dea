#pragma once

// Image and voice-over jobs at providers that answer with a task to poll: recorded on disk before
// the paid create call, resumed or refused by the earlier record of the scene and connection,
// polled to the end and fetched, with a stop honoured at once wherever the job waits on the
// provider. Never pays twice.
//
// The provider calls themselves (adapter, task addresses, request transport, poll, fetch and
// cancel of a mapped task) are the video subsystem's; a job reaches them through
// `AsyncTaskBackend`, built once per job.

#include "ai/media/detail/image_task.hpp"
#include "ai/records/generic_video_config.hpp"
#include "ai/records/provider_profile.hpp"
#include "ai/records/video_task.hpp"
#include "ai/studio/job_tables.hpp"
#include "core/async/job_table.hpp"
#include "core/async/time.hpp"
#include "core/result.hpp"

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace kavro::ai {

inline constexpr std::string_view kAsyncMappingMissing = "请配置异步图片任务映射";
inline constexpr std::string_view kImageTaskInputInvalid = "图片任务参数无效";
inline constexpr std::string_view kImageTaskCorrupt = "图片任务记录损坏，不能安全重复提交";
inline constexpr std::string_view kEarlierSubmitUnconfirmed =
    "上次图片提交结果未确认，请先核对服务商记录，避免重复收费";
inline constexpr std::string_view kEarlierTaskUnfinished =
    "当前镜头仍有未完成图片任务，请先恢复原参数查询任务";
inline constexpr std::string_view kEarlierResultUnsaved =
    "已有付费图片结果尚未保存，请先恢复原参数保存素材；不会自动重复收费";
inline constexpr std::string_view kEarlierTaskCancelled =
    "原异步任务已取消；请确认供应商费用后明确重新生成，不会自动重复提交";
inline constexpr std::string_view kImageTaskIdentityInvalid = "图片任务身份无效";
inline constexpr std::string_view kImageTaskResultPathInvalid = "图片任务结果路径无效";
inline constexpr std::string_view kImageTaskResultUnreadable =
    "图片任务结果读取失败，不会自动重新收费";
inline constexpr std::string_view kImageModelMissing = "请配置图片模型";
inline constexpr std::string_view kImageTaskTicketMissing = "图片任务缺少供应商 ID，不能重复提交";
inline constexpr std::string_view kImageStillGenerating =
    "图片仍在生成，原任务已保存；继续查询不会重复提交";
inline constexpr std::string_view kImageTaskFailed = "图片生成任务失败；项目和已成功素材已保留";
inline constexpr std::string_view kAsyncCancelRequested = "已请求取消异步任务；供应商仍可能计费";
inline constexpr std::string_view kAsyncCancelUnconfirmed =
    "已停止本地等待；供应商取消未确认或不支持，仍可能计费";

// What the job fetches: it decides the result check of the fetch (images must be PNG or JPEG),
// whatever the connection declares.
enum class MediaKind { image, audio };

// A provider task's progress as the poll reports it.
enum class AsyncTaskProgress { pending, succeeded, failed };

// One image or voice-over job (all read only).
struct AsyncImageJob {
  // For a voice-over job, a copy whose `imageModel` is the voice-over model.
  ProviderProfile connection;
  std::string api_key;
  std::filesystem::path project_folder;
  std::string scene_id;
  std::string job_id;
  std::string prompt;
  std::string aspect_ratio;
  MediaKind kind = MediaKind::image;
};

// The provider calls of one job, on the connection's "generic-video" adapter.
struct AsyncTaskOperations {
  // Everything of the create call that is built before anything is sent (the ratio, the body,
  // the method, the address, the upload form): a failure here leaves the record as it was.
  std::function<boost::asio::awaitable<Status>()> prepare_create;
  // Sends the prepared create call, reads the task id and builds the ticket. A failure whose text
  // holds "HTTP " (a status the provider surely refused) makes the record FAILED; any other keeps
  // it SUBMITTING.
  std::function<boost::asio::awaitable<Result<VideoTicket>>()> send_create;
  std::function<boost::asio::awaitable<Result<AsyncTaskProgress>>(const VideoTicket&)> poll;
  std::function<boost::asio::awaitable<Result<std::string>>(const VideoTicket&, MediaKind)> fetch;
  // True when the provider confirmed the cancel request.
  std::function<boost::asio::awaitable<Result<bool>>(const VideoTicket&)> cancel;
};

struct AsyncTaskBackend {
  // The mapping's own checks; their text is the job's failure.
  std::function<Status(const GenericVideoConfig&)> validate_config;
  // The adapter of the connection for this job (base URL, key, model, the copy of the mapping,
  // the connection's model metadata as its settings), or its error text.
  std::function<Result<AsyncTaskOperations>(const AsyncImageJob&, const GenericVideoConfig&)> build;
};

struct AsyncImageTiming {
  const async::TimeSource* time = &async::steady_time();
  std::chrono::milliseconds default_poll_interval{2000};
  std::chrono::milliseconds default_time_limit{240000};
  std::chrono::milliseconds provider_cancel_limit{10000};
  // One unit of `pollIntervalSeconds` and `timeoutSeconds`; tests make it a millisecond.
  std::chrono::milliseconds mapping_second{1000};
};

// The request fingerprint: the compact JSON array of the model (or null), the prompt, the aspect
// ratio and the compact mapping.
std::string async_image_input(const ProviderProfile& connection, std::string_view prompt,
                              std::string_view aspect_ratio);

// The media bytes, or the job's one failure text. The job is registered in `jobs.async_media`
// (which the caller keeps while it awaits), where a cancel finds it, and its record file is locked
// and written through `jobs.image_tasks`. Runs inside the caller's task and spawns
// nothing of its own; a caller that stops awaiting it releases the job's lock and registration.
boost::asio::awaitable<Result<std::string>> run_async_image_task(AsyncImageJob job,
                                                                 AiJobTables& jobs,
                                                                 AsyncTaskBackend backend,
                                                                 AsyncImageTiming timing = {});

// The same for a project named by its id: the job's `project_folder` is the projects root joined
// with it (the caller has checked the id); the root's error is the result.
boost::asio::awaitable<Result<std::string>>
start_async_image_task(AsyncImageJob job, std::string_view project_id, AiJobTables& jobs,
                       AsyncTaskBackend backend, ProjectsRoot projects_root,
                       AsyncImageTiming timing = {});

} // namespace kavro::ai

#pragma once

// The downloader's scheduler and the locked steps of its commands: making a job (one per link
// while it is active, a destination name no other job holds), pausing, resuming, retrying and
// cancelling it, clearing the list, the settings and the name test. There is no queue: every
// created, resumed or retried job gets its own task at once, and the task waits at the slot
// gate itself. The task body is the runner handed in, so the network side plugs in there.

#include "core/async/job_table.hpp"
#include "core/async/runtime.hpp"
#include "core/clock.hpp"
#include "core/result.hpp"
#include "core/url/url.hpp"
#include "download/state/download_state.hpp"
#include "download/state/selection.hpp"

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kavro::download {

inline constexpr std::string_view kSelectionMismatch = "RESOLVE_FAILED: 所选格式与解析结果不一致";
inline constexpr std::string_view kChooseMediaLink = "请选择 MP4/WebM/MOV 公开媒体链接";
inline constexpr std::string_view kTooManyJobs = "下载记录已达200条，请清理记录后再添加";
inline constexpr std::string_view kFileBeingDownloaded = "该文件正在下载，不能覆盖";
inline constexpr std::string_view kInvalidJobId = "任务身份无效";
inline constexpr std::string_view kJobMissing = "任务不存在";
inline constexpr std::string_view kPauseUnsupported = "当前资源不支持安全暂停续传";
inline constexpr std::string_view kJobStillStopping = "任务仍在停止，请稍后继续";
inline constexpr std::string_view kJobCannotContinue = "任务不能继续；未保存链接时请重新解析";
inline constexpr std::string_view kCompletedNotCancelled = "完成文件不会通过取消删除";
inline constexpr std::string_view kUnknownJobAction = "未知任务操作";
inline constexpr std::string_view kConcurrencyOutOfRange = "最大并发必须为1到2";
inline constexpr std::string_view kInvalidSaveFormat = "保存格式无效";

namespace job_action {
inline constexpr std::string_view kPause = "pause";
inline constexpr std::string_view kResume = "resume";
inline constexpr std::string_view kRetry = "retry";
inline constexpr std::string_view kCancel = "cancel";
} // namespace job_action

// "mp4", "webm" or "mov", byte for byte.
bool is_save_format(std::string_view word);

// What a start asks for, its links already past the URL policy.
struct JobRequest {
  std::string url;
  // The checked form of `url`, whose path may name the container.
  url::Url checked_url;
  std::string title;
  std::string platform;
  bool hls = false;
  std::optional<std::string> format;
  // The selection's audio URL when it has one, else the argument's.
  std::optional<std::string> audio_url;
  bool overwrite = false;
  std::optional<Selection> selection;
};

// The id of the job to report: an active job of the same link, or the new one (saved).
Result<std::string> create_download_job(DownloadState& state, const JobRequest& request,
                                        const Clock& clock = system_clock());

// The job after the action, saved. "pause" of a finished job changes nothing; "retry" checks
// the job's folder before the job changes.
Result<Job> apply_job_action(DownloadState& state, std::string_view id, std::string_view action);

Status reset_job_progress(DownloadState& state, std::string_view id);
// Removes every job that has no task; no file is touched.
Status clear_download_jobs(DownloadState& state);
// Both end once the changed state is on disk, with the save's error when it is not.
boost::asio::awaitable<Status> clear_stored_download_jobs(DownloadStateStore& store);
boost::asio::awaitable<Status> apply_download_settings(DownloadStateStore& store,
                                                       DownloadSettings settings);
Result<bool> download_name_exists(DownloadStateStore& store, std::string_view title,
                                  std::string_view format);
Result<bool> is_job_task_registered(DownloadStateStore& store, std::string_view id);

// The task body of one started job, holding its entry of the running-job table (its id and
// stop); it ends by handing the entry back with `end_job_task`.
using JobRunner = std::function<boost::asio::awaitable<void>(async::JobGuard task)>;

// Registers the job's task and spawns it detached; nothing when the job has one already, or
// when the state cannot be used.
void start_job_task(DownloadStateStore& store, const std::string& id, const JobRunner& runner,
                    async::Runtime& runtime);

// Removes the task from the running-job table under the state lock, so that what waits for the
// task's end (a cancel, a job waiting for a slot) is woken by it.
void end_job_task(DownloadStateStore& store, async::JobGuard task);

struct JobControlSettings {
  // How long a cancel waits for the job's task to end before it leaves the part file: the
  // length of a hundred 50 ms checks. The end itself wakes the cancel.
  std::chrono::milliseconds task_end_limit{5000};
};

// The body of the control command: the action, then what it asks of the files and the task.
boost::asio::awaitable<Status> control_download_job(DownloadStateStore& store, std::string id,
                                                    std::string action, JobRunner runner,
                                                    JobControlSettings settings = {});

} // namespace kavro::download

#pragma once

// The task of one started job: it waits for a download slot, takes a copy of the job,
// registers the request headers of its format, checks the destination and then either fetches
// one resumable file into the part file (resuming with Range and If-Range only when the answer
// provably continues the same resource) or hands the job to the merge way; both end with the
// file verified, and then the last step places it, marks the job COMPLETED and queues it for the
// asset library, all in one change of the download state that a stop cannot split. A pause or
// cancel requests the job's stop, which ends the work at once but for the pieces already handed
// to the disk: the task ends once they have landed, so a resume starts from the part file as it
// stands. The task gives its place in the running-job table back once the part files it must not
// leave are gone.

#include "core/result.hpp"
#include "download/jobs/job_control.hpp"
#include "download/media/fragment_list.hpp"
#include "download/media/media_context.hpp"
#include "download/media/merge.hpp"
#include "download/media/part_file.hpp"
#include "download/media/verification.hpp"
#include "download/net/media_request.hpp"
#include "download/state/download_state.hpp"

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kavro::download {

inline constexpr std::uint64_t kMaxDownloadSlots = 2;

inline constexpr std::string_view kResumeRefused =
    "服务器资源已变化或不支持续传；保留临时文件，请取消后重试";
inline constexpr std::string_view kNoResumeValidator = "服务器未提供安全续传标识，请取消后重新下载";
inline constexpr std::string_view kPageNotVideo = "链接返回了页面而非公开视频";
inline constexpr std::string_view kMediaSizeInvalid = "媒体大小无效";
inline constexpr std::string_view kResumeSizeMismatch = "续传大小与原资源不一致，未保存为完成文件";
inline constexpr std::string_view kSaveTypeInvalid = "保存文件类型无效";
inline constexpr std::string_view kFlushFailed = "文件写入失败，请检查磁盘空间";
inline constexpr std::string_view kCannotVerifyMedia = "无法验证媒体文件";
inline constexpr std::string_view kNotSupportedVideo =
    "下载结果不是受支持的视频文件，未保存为完成文件";
inline constexpr std::string_view kRunCancelled = kCancelled;
inline constexpr std::string_view kImportSource = "VIDEO_DOWNLOAD";

// Downloads, merges and verifies into the job's part file; the runner places it.
using MergeWay = std::function<boost::asio::awaitable<Status>(MergeJob job)>;
// Queues a finished file for the asset library; its outcome is not awaited.
using ImportQueue = std::function<void(std::filesystem::path path, std::string source)>;

struct RunnerSettings {
  NetworkSettings network;
  ProbeSettings probe;
  StreamSettings stream;
  // None: `download_hls_and_merge` with the settings here.
  MergeWay merge;
  MergeLimits merge_limits;
  ImportQueue import;
  // Called on the job's task right before its last step (the placement, the COMPLETED mark and
  // the hand-over to the library) goes to the blocking pool; none in the program. A test holds
  // the pool there.
  std::function<void()> before_last_step;
};

bool is_merge_container_extension(std::optional<std::string_view> extension);
bool accepts_byte_ranges(std::optional<std::string_view> accept_ranges);
std::optional<std::uint64_t> content_range_total(std::optional<std::string_view> content_range);
Result<std::optional<std::uint64_t>>
expected_total_size(std::optional<std::string_view> content_length, std::uint64_t offset);
Status check_resume_response(std::uint64_t offset, int status,
                             std::optional<std::string_view> content_range,
                             std::optional<std::string_view> stored,
                             std::optional<std::string_view> answer);

// The body of a job's task; ends by removing the job from the running-job table of the
// context's store. The context outlives the task.
boost::asio::awaitable<void> run_download_job(async::JobGuard task, const MediaContext& context,
                                              std::shared_ptr<const RunnerSettings> settings);

// The runner for `start_job_task`; the context outlives every task it starts.
JobRunner make_job_runner(const MediaContext& context,
                          std::shared_ptr<const RunnerSettings> settings);

} // namespace kavro::download

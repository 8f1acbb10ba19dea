#pragma once

// The download way of every job that is not one resumable file: an HLS playlist, a resolved
// format's fragment lists, a separate audio stream. The video stream goes into one part file,
// the audio stream (when there is one) into a second; both are checked, then the packaged FFmpeg
// merges or remuxes them into one MP4, one merge at a time in the whole process, and the result
// is probed and left on disk for the job's last step to place. Nothing resumes: every run starts
// its part files from zero.

#include "core/async/stop.hpp"
#include "core/json/value.hpp"
#include "core/result.hpp"
#include "download/media/fragment_list.hpp"
#include "download/media/verification.hpp"
#include "download/state/job.hpp"

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::download {

inline constexpr std::string_view kPhaseVideo = "下载视频";
inline constexpr std::string_view kPhaseAudio = "下载音频";
inline constexpr std::string_view kPhaseMerging = "正在合并音视频";

inline constexpr std::string_view kUnfinishedPlaylist = "请选择已结束的媒体清单版本";
inline constexpr std::string_view kMergeFailed = "MERGE_FAILED";
inline constexpr std::string_view kMergeEngineRefused = "MERGE_FAILED: 已审核媒体引擎不可用";
inline constexpr std::string_view kMergeNotStarted = "MERGE_FAILED: 本地合并无法启动";
inline constexpr std::string_view kMergeFormatFailed = "MERGE_FAILED: 媒体格式处理失败";
inline constexpr std::string_view kMergeTimedOut = "MERGE_FAILED: 合并超时";

// What the merge way gets: the job's streams and the three part files.
struct MergeJob {
  std::string job_id;
  Job job;
  async::StopToken stop;
  std::filesystem::path input_part;
  std::filesystem::path audio_part;
  std::filesystem::path part;
};

struct MergeLimits {
  std::chrono::milliseconds codec_probe_limit = std::chrono::seconds(15);
  // FFmpeg is looked at this often, at most `check_limit` times (about 30 minutes).
  std::chrono::milliseconds check_interval{100};
  std::uint32_t check_limit = 18'000;
};

struct MergeSettings {
  ListSettings list;
  ProbeSettings probe;
  MergeLimits limits;
};

// The packaged FFmpeg may merge: it ran, it is approved ("MERGE_FAILED: 已审核媒体引擎不可用"
// otherwise) and its path is known ("MERGE_FAILED" otherwise).
Status check_merge_runtime(const shell::FfmpegRuntimeStatus& status);

// The codec probe's ffprobe arguments, the file last.
std::vector<std::string> codec_probe_arguments(const std::filesystem::path& video);
// FFmpeg's arguments: H.264 video and (without a separate audio input) AAC audio are copied,
// anything else is encoded. Every input may be read only as a media container, never as a
// playlist or reference file that could name local files.
struct MergeCommand {
  std::filesystem::path video;
  std::optional<std::filesystem::path> audio;
  bool copy_video = false;
  bool copy_audio = false;
  std::filesystem::path output;
};
std::vector<std::string> merge_arguments(const MergeCommand& command);
// The copy decisions from the codec probe's "streams" (anything else means none).
MergeCommand merge_command_for(const json::Value& probe_document, std::filesystem::path video,
                               std::optional<std::filesystem::path> audio,
                               std::filesystem::path output);

// Downloads, merges (once the context's merge gate lets it) and verifies into `job.part`, with
// the probe's findings recorded and the file's data on disk; nothing, or one error text.
// Dropping it kills a running ffprobe or FFmpeg.
boost::asio::awaitable<Status> download_hls_and_merge(MergeJob job, const MediaContext& context,
                                                      MergeSettings settings);

} // namespace kavro::download

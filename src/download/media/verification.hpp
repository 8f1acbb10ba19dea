#pragma once

// The last steps before a download counts as complete: the type check of a raw stream's first
// bytes, the ffprobe check of the finished file (protected, no picture or no duration is
// refused), and the move of the part file to its destination name, which never replaces a file
// unless the operator confirmed exactly that file (its overwrite stamp is unchanged).

#include "core/json/value.hpp"
#include "core/result.hpp"
#include "shell/media_runtime/media_runtime.hpp"

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::download {

inline constexpr std::string_view kDrmProtected = "DRM_PROTECTED";
inline constexpr std::string_view kMediaEngineNotApproved = "已审核本地媒体引擎不可用";
inline constexpr std::string_view kMediaEngineMissing = "本地媒体引擎不可用";
inline constexpr std::string_view kProbeTimedOut = "视频校验超时，未保存为完成文件";
inline constexpr std::string_view kProbeNotRun = "无法校验视频文件";
inline constexpr std::string_view kContainerUnreadable =
    "视频容器不完整或无法识别，未保存为完成文件";
inline constexpr std::string_view kProbeReportInvalid = "视频信息无效";
inline constexpr std::string_view kNoPicture = "下载结果没有有效视频画面，未保存为完成文件";
inline constexpr std::string_view kNoDuration = "视频没有有效时长，未保存为完成文件";
inline constexpr std::string_view kDownloadUnopenable = "下载结果无法读取";
inline constexpr std::string_view kDownloadUnverifiable = "下载结果无法验证";
inline constexpr std::string_view kWrongMediaType = "下载结果不是所选媒体类型，未执行合并";
inline constexpr std::string_view kTargetTaken = "同名文件已存在或无法完成保存；不会覆盖原文件";
inline constexpr std::string_view kOverwriteTargetGone = "需要覆盖的文件已不存在，请重新选择";
inline constexpr std::string_view kOverwriteTargetNotFile = "不能覆盖链接或非普通文件";
inline constexpr std::string_view kOverwriteTargetChanged = "原文件已变化，为避免误覆盖请重新确认";
inline constexpr std::string_view kOverwriteFailed = "原文件无法替换，请选择自动重命名";

inline constexpr std::size_t kProbeOutputLimit = 100'000;
// The demuxers a downloaded file may be read with: a playlist or a reference file (also one
// hidden behind an ID3 prefix) must not make ffprobe or FFmpeg open other files.
inline constexpr std::string_view kAllowedInputFormats = "mov,matroska,mpegts,mp3,aac,flac,ogg,wav";

// The packaged FFmpeg's status, asked before every probe (it blocks: run it on the pool).
using MediaInspector = std::function<shell::FfmpegRuntimeStatus()>;

struct ProbeSettings {
  MediaInspector inspect = shell::inspect_packaged_ffmpeg;
  std::chrono::milliseconds limit = std::chrono::seconds(15);
};

// The packaged FFmpeg may be used: it ran, it is approved and its path is known.
Status check_media_runtime(const shell::FfmpegRuntimeStatus& status);

// The ffprobe arguments of the verification, the file last.
std::vector<std::string> probe_arguments(const std::filesystem::path& file);

// The probe document of a finished file, or the first check it fails.
boost::asio::awaitable<Result<json::Value>> probe_downloaded_video(std::filesystem::path file,
                                                                   ProbeSettings settings = {});
// The checks of a probe document alone (protection, picture, duration).
Status check_probe_document(const json::Value& document);

// "hls", "audio", or any other kind (a container video).
boost::asio::awaitable<Status> verify_downloaded_media_type(std::filesystem::path file,
                                                            std::string kind);
bool media_signature_matches(std::string_view bytes, std::string_view kind);

// The stamp of a regular file that may be overwritten: "<size>:SystemTime { intervals: N }",
// N the last-write time in 100 ns intervals since 1601. Blocking; a link is never followed.
Result<std::string> check_overwrite_target(const std::filesystem::path& path);

// Moves the part file to the target. Without a stamp an existing target is never replaced;
// with one, only the file of that stamp is. Blocks: a job's last step runs it on the blocking
// pool, under the download-state lock.
Status finalize_download_file(const std::filesystem::path& part,
                              const std::filesystem::path& target,
                              const std::optional<std::string>& expected_stamp);

bool has_h264_video_stream(const json::Value& streams);
bool has_aac_audio_stream(const json::Value& streams);
bool has_encrypted_stream(const json::Value& streams);

} // namespace kavro::download

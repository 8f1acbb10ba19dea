#pragma once

// The packaged FFmpeg: where it lies beside the executable (or below another program folder), the
// check every user runs before starting it (it runs, it is an LGPL build without non-free parts,
// and its files match the manifest built into the program), and the one process-wide verdict the
// asset library reads. Its users start it through media_tool.hpp or under supervision of their
// own; ffprobe is always the one beside the FFmpeg they resolved.

#include "core/result.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kavro::shell {

inline constexpr std::string_view kLicenseGpl = "GPL";
inline constexpr std::string_view kLicenseLgpl = "LGPL";
inline constexpr std::string_view kLicenseNeedsReview = "未知/需人工核验";
inline constexpr std::string_view kLicenseUnknown = "未知";
inline constexpr std::string_view kLicenseNotInspected = "未检测";

inline constexpr std::string_view kNoPackagedFfmpeg =
    "未发现随程序分发的 FFmpeg；开发时可显式设置 KAVRO_FFMPEG_PATH";
inline constexpr std::string_view kFfmpegInspectionFailed = "FFmpeg 版本或许可信息检测失败";
inline constexpr std::string_view kMediaRuntimeRefused = "本地媒体运行时未通过资源验证";

struct FfmpegRuntimeStatus {
  std::string version;
  std::string license_class;
  std::optional<std::string> executable;
  std::optional<std::string> detail;
  bool runnable = false;
  bool license_acceptable = false;

  friend bool operator==(const FfmpegRuntimeStatus&, const FfmpegRuntimeStatus&) = default;
};

struct MediaRuntimeOptions {
  // The digest manifest the packaged set is checked against; the built-in one by default.
  std::optional<std::string> manifest_text{};
  // A hung FFmpeg must not hang its caller: each of the two runs is killed past this.
  std::chrono::milliseconds run_limit = std::chrono::seconds(15);
};

// "vendor/ffmpeg/ffmpeg" below a program folder, when an ordinary file is there.
std::optional<std::filesystem::path>
packaged_ffmpeg_in(const std::filesystem::path& program_folder);

// The packaged FFmpeg of the running executable's folder (`packaged_ffmpeg_in`). Development
// builds also honour KAVRO_FFMPEG_PATH; the inspection applies to it all the same.
std::optional<std::filesystem::path> packaged_ffmpeg_path();

// The folder's ffprobe, for users of a path that `packaged_ffmpeg_path` returned.
std::filesystem::path ffprobe_beside(const std::filesystem::path& ffmpeg);

// Never fails: every outcome is a status. Blocks while FFmpeg runs (twice) and while the packaged
// files are hashed, so asynchronous callers run it on the blocking pool.
FfmpegRuntimeStatus inspect_ffmpeg_runtime(const std::optional<std::filesystem::path>& executable,
                                           const MediaRuntimeOptions& options = {});

// `inspect_ffmpeg_runtime` of `packaged_ffmpeg_path` with the default options, asked afresh at
// every call (it blocks likewise).
FfmpegRuntimeStatus inspect_packaged_ffmpeg();

// The process-wide verdict (`VerifiedMediaRuntime`): the inspected executable when both flags
// held at the first read, else `kMediaRuntimeRefused`; fixed for the life of the process, and
// concurrent first reads inspect once.
Result<std::filesystem::path> verified_media_runtime();

} // namespace kavro::shell

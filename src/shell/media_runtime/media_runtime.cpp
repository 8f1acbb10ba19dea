/*
 * Finds the FFmpeg that lies beside the program, runs it and decides whether it may be used. The
 * path goes from packaged_ffmpeg_path into inspect_ffmpeg_runtime, which collects the version and
 * licence texts, classifies the licence and compares the files with the manifest.
 * inspect_packaged_ffmpeg repeats this at each call, while verified_media_runtime keeps its first
 * result in a function-local static.
 */
#include "shell/media_runtime/media_runtime.hpp"

#include "core/crypto.hpp"
#include "core/fs/file_reading.hpp"
#include "core/json/reader.hpp"
#include "core/process/run.hpp"
#include "core/text/utf8.hpp"
#include "shell/build_settings.hpp"
#include "shell/media_runtime/detail/license_classification.hpp"
#include "shell/runtime_root.hpp"

#include <cstdlib>
#include <mutex>
#include <system_error>

namespace kavro::shell {
namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kBuiltInManifest =
#include "ffmpeg_manifest.inc"
    ;

// Scheduling niceness of the inspection runs: they must not compete with the program's own work.

bool is_ordinary_file(const stdfs::path& path) {
  // With the error_code overload, a path that cannot be examined counts as no ordinary file
  // instead of throwing.
  std::error_code error;
  return stdfs::is_regular_file(path, error);
}

// What the run wrote to its standard output; nothing when it did not start, was killed (the time
// limit) or, where `require_success`, exited with a code other than 0.
std::optional<std::string> run_for_output(const stdfs::path& executable, std::string argument,
                                          bool require_success,
                                          const MediaRuntimeOptions& options) {
  process::Command command;
  command.program = executable;
  command.args = {std::move(argument)};
  command.stderr_mode = process::ErrorOutputMode::null;
  command.niceness = process::kBelowNormalPriority;
  process::RunOptions run_options;
  run_options.timeout = options.run_limit;
  auto output = process::run_blocking(std::move(command), run_options);
  if (!output)
    return std::nullopt;
  // A killed run is refused even where the exit code does not matter, because its output may stop
  // partway.
  if (output->status.signaled || (require_success && !output->status.success()))
    return std::nullopt;
  return std::move(output->standard_output.bytes);
}

// Every file the manifest lists, in the executable's own folder, with exactly its digest.
bool packaged_set_matches(const stdfs::path& executable, std::string_view manifest_text) {
  const stdfs::path folder = executable.parent_path();
  // A bare name such as "ffmpeg" has no parent folder, so there is no place to look for the listed
  // files.
  if (folder.empty())
    return false;
  auto manifest = json::parse(manifest_text);
  if (!manifest || !manifest->is_object())
    return false;
  const auto files = manifest->find("files");
  // An empty list is refused, since the loop below would otherwise accept the set without having
  // compared a single file.
  if (files == manifest->end() || !files->is_object() || files->empty())
    return false;
  for (const auto& [name, digest] : files->items()) {
    // A name with a separator could lead out of the executable's folder; one such entry fails the
    // whole set.
    if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos)
      return false;
    if (!digest.is_string())
      return false;
    const auto bytes = fs::read_whole_file(folder / name, {.follow_links = true});
    // The digests are compared as text, so the manifest must write them in the same letter case as
    // sha256_hex does. Links are followed, so a linked file is judged by the content of its
    // target.
    if (!bytes || crypto::sha256_hex(*bytes) != digest.get_ref<const std::string&>())
      return false;
  }
  return true;
}

std::string first_line(std::string_view text) {
  // Without a line feed, find gives npos and substr keeps the whole text; a "\r\n" ending loses
  // both characters.
  auto line = text.substr(0, text.find('\n'));
  if (line.ends_with('\r'))
    line.remove_suffix(1);
  return std::string(line);
}

} // namespace

std::optional<stdfs::path> packaged_ffmpeg_in(const stdfs::path& program_folder) {
  stdfs::path candidate = program_folder / "vendor" / "ffmpeg" / "ffmpeg";
  if (!is_ordinary_file(candidate))
    return std::nullopt;
  return candidate;
}

std::optional<stdfs::path> packaged_ffmpeg_path() {
  // An override that is unset, empty or no ordinary file is passed over without an error, and the
  // search goes on beside the executable.
  if (build_settings::development_build) {
    if (const char* override_path = std::getenv("KAVRO_FFMPEG_PATH");
        override_path != nullptr && *override_path != '\0' && is_ordinary_file(override_path))
      return stdfs::path(override_path);
  }
  auto executable = current_executable_path();
  if (!executable || !executable->has_parent_path())
    return std::nullopt;
  return packaged_ffmpeg_in(executable->parent_path());
}

stdfs::path ffprobe_beside(const stdfs::path& ffmpeg) {
  // Only builds the path; whether a file lies there is left to the caller.
  return ffmpeg.parent_path() / "ffprobe";
}

FfmpegRuntimeStatus inspect_ffmpeg_runtime(const std::optional<stdfs::path>& executable,
                                           const MediaRuntimeOptions& options) {
  // Both flags start as false, so the early returns below need to set only the class and the
  // detail.
  FfmpegRuntimeStatus status;
  if (!executable) {
    status.license_class = kLicenseNotInspected;
    status.detail = std::string(kNoPackagedFfmpeg);
    return status;
  }
  status.executable = text::decode_utf8_lossy(executable->native());

  // Only the "-version" run must succeed; "-L" exits non-zero on some builds after printing.
  auto version_output = run_for_output(*executable, "-version", true, options);
  // This run takes place even when the first one failed. With the default limit of 15 seconds, an
  // executable that hangs both times holds the caller for about 30 seconds.
  auto license_output = run_for_output(*executable, "-L", false, options);
  if (!version_output || !license_output) {
    status.license_class = kLicenseUnknown;
    status.detail = std::string(kFfmpegInspectionFailed);
    return status;
  }

  const std::string version_text = text::decode_utf8_lossy(*version_output);
  // Only the first line is reported, but the full text is kept for the search for
  // "--enable-nonfree" below.
  status.version = first_line(version_text);
  status.runnable = true;
  status.license_class =
      classify_ffmpeg_license(collapse_white_space(text::decode_utf8_lossy(*license_output)));
  // The order matters for cost: the files are read and hashed only when both text checks have
  // passed. A GPL build that runs thus ends as runnable but not acceptable, without any hashing.
  status.license_acceptable =
      status.license_class == kLicenseLgpl &&
      version_text.find("--enable-nonfree") == std::string::npos &&
      packaged_set_matches(*executable,
                           options.manifest_text ? *options.manifest_text : kBuiltInManifest);
  return status;
}

FfmpegRuntimeStatus inspect_packaged_ffmpeg() {
  return inspect_ffmpeg_runtime(packaged_ffmpeg_path());
}

Result<stdfs::path> verified_media_runtime() {
  // A refusal is kept just like a success, so files put right later count only after the program
  // restarts.
  static const Result<stdfs::path> verdict = []() -> Result<stdfs::path> {
    auto executable = packaged_ffmpeg_path();
    const auto status = inspect_ffmpeg_runtime(executable);
    if (status.runnable && status.license_acceptable && executable)
      return *executable;
    return fail(kMediaRuntimeRefused);
  }();
  return verdict;
}

} // namespace kavro::shell

#include "download/media/verification.hpp"

#include "core/async/runtime.hpp"
#include "core/fs/file_reading.hpp"
#include "core/fs/open_file.hpp"
#include "core/fs/place_file.hpp"
#include "core/json/pointer.hpp"
#include "core/json/reader.hpp"
#include "download/media/part_file.hpp"
#include "shell/media_runtime/media_tool.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kavro::download {
namespace {

namespace stdfs = std::filesystem;

constexpr std::size_t kTypeCheckBytes = 400;
// Seconds from 1601-01-01 to 1970-01-01.
constexpr std::int64_t kEpochOffsetSeconds = 11'644'473'600;

bool text_member_is(const json::Value& element, const char* key, std::string_view text) {
  const auto found = element.find(key);
  return found != element.end() && found->is_string() &&
         found->get_ref<const std::string&>() == text;
}

template <class Test> bool some_stream(const json::Value& streams, Test test) {
  if (!streams.is_array())
    return false;
  for (const json::Value& element : streams) {
    if (element.is_object() && test(element))
      return true;
  }
  return false;
}

bool positive_whole_number(const json::Value& document, std::string_view pointer) {
  const json::Value* found = json::find_pointer(document, pointer);
  if (found == nullptr)
    return false;
  const json::Value& value = *found;
  if (value.is_number_unsigned())
    return value.get<std::uint64_t>() >= 1;
  if (value.is_number_integer())
    return value.get<std::int64_t>() >= 1;
  return false;
}

bool positive_finite_duration(const json::Value& document) {
  if (!document.is_object())
    return false;
  const auto format = document.find("format");
  if (format == document.end() || !format->is_object())
    return false;
  const auto duration = format->find("duration");
  if (duration == format->end() || !duration->is_string())
    return false;
  const std::string& text = duration->get_ref<const std::string&>();
  double seconds = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  return error == std::errc() && end == text.data() + text.size() && std::isfinite(seconds) &&
         seconds > 0;
}

bool is_transport_stream(std::string_view b) {
  return b.size() >= 189 && b[0] == 0x47 && b[188] == 0x47;
}

// The final move's outcome: its data synced and its name given, or `failed`. A folder that
// cannot be synced afterwards only makes the new name less durable.
Status placed(const fs::Placed& placement, std::string_view failed) {
  if (fs::file_is_in_place(placement))
    return {};
  return fail(failed);
}

} // namespace

std::vector<std::string> probe_arguments(const stdfs::path& file) {
  return {"-v",
          "error",
          "-threads",
          "1",
          "-protocol_whitelist",
          "file",
          "-analyzeduration",
          "1000000",
          "-probesize",
          "2000000",
          "-select_streams",
          "v:0",
          "-show_entries",
          "stream=codec_name,codec_tag_string,width,height,avg_frame_rate:format=duration",
          "-of",
          "json",
          "-format_whitelist",
          std::string(kAllowedInputFormats),
          file.string()};
}

Status check_media_runtime(const shell::FfmpegRuntimeStatus& status) {
  if (!status.runnable || !status.license_acceptable)
    return fail(kMediaEngineNotApproved);
  if (!status.executable)
    return fail(kMediaEngineMissing);
  return {};
}

Status check_probe_document(const json::Value& document) {
  const json::Value no_streams;
  const json::Value* streams = json::find_member(document, "streams");
  if (has_encrypted_stream(streams != nullptr ? *streams : no_streams))
    return fail(kDrmProtected);
  if (!positive_whole_number(document, "/streams/0/width") ||
      !positive_whole_number(document, "/streams/0/height"))
    return fail(kNoPicture);
  if (!positive_finite_duration(document))
    return fail(kNoDuration);
  return {};
}

boost::asio::awaitable<Result<json::Value>> probe_downloaded_video(stdfs::path file,
                                                                   ProbeSettings settings) {
  const MediaInspector& inspect = settings.inspect;
  const shell::FfmpegRuntimeStatus status = co_await async::run_blocking([&] { return inspect(); });
  if (auto usable = check_media_runtime(status); !usable)
    co_return fail(usable.error());
  process::Command command;
  command.program = shell::ffprobe_beside(*status.executable);
  command.args = probe_arguments(file);
  command.niceness = process::kBelowNormalPriority;
  auto run = co_await shell::run_media_tool(std::move(command), settings.limit);
  if (!run) {
    if (run.error().message == shell::kMediaToolTimedOut)
      co_return fail(kProbeTimedOut);
    if (run.error().message == shell::kMediaOutputTooLarge)
      co_return fail(kContainerUnreadable);
    co_return fail(kProbeNotRun);
  }
  if (!run->status.success() || run->standard_output.size() > kProbeOutputLimit)
    co_return fail(kContainerUnreadable);
  auto document = json::parse(run->standard_output);
  if (!document)
    co_return fail(kProbeReportInvalid);
  if (auto checked = check_probe_document(*document); !checked)
    co_return fail(checked.error());
  co_return std::move(*document);
}

bool media_signature_matches(std::string_view b, std::string_view kind) {
  const bool container = is_supported_video_signature(b);
  if (kind == "hls")
    return is_transport_stream(b);
  if (kind == "audio") {
    const bool mpeg_frame = b.size() >= 2 && static_cast<unsigned char>(b[0]) == 0xFF &&
                            static_cast<unsigned char>(b[1]) >= 0xE0;
    return container || b.starts_with("ID3") || b.starts_with("fLaC") || b.starts_with("RIFF") ||
           b.starts_with("OggS") || mpeg_frame;
  }
  return container || is_transport_stream(b);
}

boost::asio::awaitable<Status> verify_downloaded_media_type(stdfs::path file, std::string kind) {
  co_return co_await async::run_blocking([&]() -> Status {
    const fs::UniqueFd fd = fs::open_file(file, O_RDONLY | O_NOFOLLOW);
    if (!fd)
      return fail(kDownloadUnopenable);
    char buffer[kTypeCheckBytes];
    const auto count = fs::read_some(fd.get(), buffer);
    if (!count)
      return fail(kDownloadUnverifiable);
    if (!media_signature_matches(std::string_view(buffer, *count), kind))
      return fail(kWrongMediaType);
    return {};
  });
}

Result<std::string> check_overwrite_target(const stdfs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0)
    return fail(kOverwriteTargetGone);
  if (!S_ISREG(info.st_mode))
    return fail(kOverwriteTargetNotFile);
  const std::int64_t intervals =
      (static_cast<std::int64_t>(info.st_mtim.tv_sec) + kEpochOffsetSeconds) * 10'000'000 +
      info.st_mtim.tv_nsec / 100;
  return std::to_string(info.st_size) + ":SystemTime { intervals: " + std::to_string(intervals) +
         " }";
}

Status finalize_download_file(const stdfs::path& part, const stdfs::path& target,
                              const std::optional<std::string>& expected_stamp) {
  // Never over an existing name.
  if (!expected_stamp)
    return placed(fs::place_written_file(fs::UniqueFd(), part, target, fs::Replacing::refused),
                  kTargetTaken);
  try {
    // Looked at right before the rename: what stands at the target is what was confirmed.
    const auto stamp = check_overwrite_target(target);
    if (!stamp)
      return fail(stamp.error());
    if (*stamp != *expected_stamp)
      return fail(kOverwriteTargetChanged);
    return placed(fs::place_written_file(fs::UniqueFd(), part, target), kOverwriteFailed);
  } catch (...) {
    return fail(kOverwriteFailed);
  }
}

bool has_h264_video_stream(const json::Value& streams) {
  return some_stream(streams, [](const json::Value& e) {
    return text_member_is(e, "codec_type", "video") && text_member_is(e, "codec_name", "h264");
  });
}

bool has_aac_audio_stream(const json::Value& streams) {
  return some_stream(streams, [](const json::Value& e) {
    return text_member_is(e, "codec_type", "audio") && text_member_is(e, "codec_name", "aac");
  });
}

bool has_encrypted_stream(const json::Value& streams) {
  return some_stream(streams, [](const json::Value& e) {
    return text_member_is(e, "codec_tag_string", "encv") ||
           text_member_is(e, "codec_tag_string", "enca");
  });
}

} // namespace kavro::download

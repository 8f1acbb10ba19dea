/*
 * Measures an audio file by running ffprobe and judging its JSON answer. `probe_voice_duration`
 * runs the process and sorts out failures of the run itself, then `duration_from_probe` checks the
 * output: an audio stream first, then a duration in range. Each kind of failure has its own
 * message, so the order of the checks decides what the user reads.
 */
#include "ai/media/detail/voice_duration.hpp"

#include "core/json/reader.hpp"
#include "core/json/value.hpp"
#include "core/process/run.hpp"
#include "shell/media_runtime/media_runtime.hpp"

#include <charconv>
#include <cmath>
#include <string>

namespace kavro::ai {
namespace {

// The limit is inclusive: 300 passes and 300.01 is refused. The out-of-range message says five
// minutes in words, so the two must change together.
constexpr double kLongestVoiceSeconds = 300;
// The probe prints a few hundred bytes; anything far past that is not its JSON.
constexpr std::size_t kProbeOutputLimit = 64 * 1024;

// A plain decimal number: digits with an optional fraction, nothing else (no sign, exponent,
// blank, "inf" or "nan").
std::optional<double> plain_decimal(const std::string& text) {
  // `std::from_chars` alone would take "-1", "1e3" or "inf", so other characters are ruled out
  // before it runs.
  if (text.empty() || text.find_first_not_of("0123456789.") != std::string::npos)
    return std::nullopt;
  double value = 0;
  const auto parsed = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end pointer must reach the end of the text: "1.2.3" parses as 1.2 and leaves ".3", so it
  // is refused.
  if (parsed.ec != std::errc() || parsed.ptr != text.data() + text.size())
    return std::nullopt;
  return value;
}

Result<std::uint32_t> duration_from_probe(const std::string& output) {
  auto probe = json::parse(output);
  if (!probe)
    return fail(kVoiceDurationInfoInvalid);
  const json::Value* streams = json::find_member(*probe, "streams");
  // The probe selects audio streams only, so an empty list means the file has none, even if it has
  // a duration.
  if (streams == nullptr || !streams->is_array() || streams->empty())
    return fail(kVoiceWithoutAudioStream);
  const json::Value* format = json::find_member(*probe, "format");
  const json::Value* duration = format ? json::find_member(*format, "duration") : nullptr;
  if (duration == nullptr || !duration->is_string())
    return fail(kVoiceDurationOutOfRange);
  const auto seconds = plain_decimal(duration->get<std::string>());
  if (!seconds || !(*seconds > 0) || *seconds > kLongestVoiceSeconds)
    return fail(kVoiceDurationOutOfRange);
  // The value is above 0 and at most 300 here, so the cast fits and the result is at least 1: 0.2
  // gives 1 and 12.04 gives 13.
  return static_cast<std::uint32_t>(std::ceil(*seconds));
}

} // namespace

VoiceProbeOptions default_voice_probe_options() {
  return VoiceProbeOptions{.ffmpeg = shell::packaged_ffmpeg_path()};
}

boost::asio::awaitable<Result<std::uint32_t>> probe_voice_duration(std::filesystem::path audio,
                                                                   VoiceProbeOptions options) {
  if (!options.ffmpeg)
    co_return fail(kMediaEngineUnavailable);
  process::Command command;
  command.program = shell::ffprobe_beside(*options.ffmpeg);
  // Only local files: a provider's "audio" that is really a playlist cannot make the probe
  // reach the network.
  command.args = {"-v",   "error",         "-select_streams",
                  "a:0",  "-show_entries", "stream=codec_type:format=duration",
                  "-of",  "json",          "-protocol_whitelist",
                  "file", audio.string()};
  command.stderr_mode = process::ErrorOutputMode::null;
  command.niceness = process::kBelowNormalPriority;
  // Output past the limit is cut, not reported as a failed run, which leaves the JSON parse to
  // judge what was kept.
  auto ran =
      co_await process::run(std::move(command), {.timeout = options.limit,
                                                 .stdout_limit = kProbeOutputLimit,
                                                 .stderr_limit = 0,
                                                 .overflow = process::OverflowPolicy::truncate});
  // A probe that did not run or was killed says nothing about the audio, so the length is only
  // "unverified". A non-zero exit below is blamed on the file.
  if (!ran || ran->status.signaled)
    co_return fail(kVoiceDurationUnverified);
  if (ran->status.value != 0)
    co_return fail(kProviderAudioInvalid);
  co_return duration_from_probe(ran->standard_output.bytes);
}

} // namespace kavro::ai

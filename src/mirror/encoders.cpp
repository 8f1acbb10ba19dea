/*
 * Finds out which H.264 encoders a phone offers by running the scrcpy server there in its listing
 * mode and reading the text it prints. list_video_encoders puts the server in place, runs it
 * through adb shell under a time limit and passes the combined output to parse_video_encoders. The
 * parser works on text alone and skips lines it cannot use, so log lines mixed into the listing do
 * no harm.
 */
#include "mirror/encoders.hpp"

#include "core/process/run.hpp"
#include "core/text/utf8.hpp"
#include "mirror/launch_options.hpp"
#include "mirror/placement.hpp"
#include "mirror/scrcpy_adb.hpp"
#include "mirror/server_file.hpp"
#include "mirror/stream_config.hpp"

#include <algorithm>

namespace kavro::mirror {
namespace {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;

constexpr std::string_view kH264Marker = "--video-codec=h264";
constexpr std::string_view kEncoderMarker = "--video-encoder=";
constexpr std::size_t kFailureTextScalars = 500;

// The name after "--video-encoder=": quoted up to the closing quote (or the end), else the first
// run of non-blank characters.
std::string_view encoder_name(std::string_view rest) {
  if (!rest.empty() && (rest.front() == '\'' || rest.front() == '"')) {
    const char quote = rest.front();
    rest.remove_prefix(1);
    // Without a closing quote find gives npos, and substr then takes the rest of the line.
    return rest.substr(0, rest.find(quote));
  }
  std::size_t end = 0;
  while (end < rest.size()) {
    // Steps by whole scalars so that white space of several bytes also ends the name. Invalid
    // bytes do not end it and are left for is_encoder_name to judge.
    const auto scalar = text::decode_scalar(rest, end);
    if (scalar.valid && text::is_white_space(scalar.scalar))
      break;
    end += scalar.length;
  }
  return rest.substr(0, end);
}

} // namespace

std::vector<VideoEncoderInfo> parse_video_encoders(std::string_view text) {
  std::vector<VideoEncoderInfo> encoders;
  while (!text.empty()) {
    const std::size_t newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    // The last line may lack a newline; emptying the text then ends the loop after that line.
    text = newline == std::string_view::npos ? std::string_view{} : text.substr(newline + 1);
    if (line.ends_with('\r'))
      line.remove_suffix(1);

    if (line.find(kH264Marker) == std::string_view::npos)
      continue;
    const std::size_t marker = line.find(kEncoderMarker);
    if (marker == std::string_view::npos)
      continue;
    const std::string_view name = encoder_name(line.substr(marker + kEncoderMarker.size()));
    if (!is_encoder_name(name))
      continue;
    // The first line for a name wins, its kind included, and the result keeps the order of the
    // listing.
    if (std::any_of(encoders.begin(), encoders.end(),
                    [&](const VideoEncoderInfo& known) { return known.name == name; })) {
      continue;
    }
    // Stays empty when the line has neither mark. A line with
    // "--video-encoder=c2.android.avc.encoder (sw)" yields that name and "software".
    std::optional<std::string> kind;
    if (line.find("(hw)") != std::string_view::npos) {
      kind = "hardware";
    } else if (line.find("(sw)") != std::string_view::npos) {
      kind = "software";
    }
    encoders.push_back({std::string(name), std::move(kind)});
  }
  return encoders;
}

asio::awaitable<ScrcpyResult<std::vector<VideoEncoderInfo>>>
list_video_encoders(ScrcpyServerPushLocks& push_locks, adb::AdbTool adb, stdfs::path server_path,
                    std::string serial, std::chrono::nanoseconds limit) {
  if (auto present = co_await check_tool_files(adb.adb_path, server_path); !present) {
    co_return fail(present.error());
  }
  if (text::is_blank(serial))
    co_return fail(ScrcpyError::not_ready(std::string(kEmptyAdbSerial)));
  if (auto placed = co_await ensure_scrcpy_server_on_device(push_locks, adb, server_path, serial);
      !placed) {
    co_return fail(placed.error());
  }

  auto command = co_await scrcpy_adb_command(adb, serial);
  if (!command)
    co_return fail(command.error());
  // The launch words must follow "shell": adb joins what comes after it into one command line for
  // the phone.
  command->args.insert(command->args.end(), {"-s", serial, "shell"});
  const auto words = launch_words(encoder_listing_options());
  command->args.insert(command->args.end(), words.begin(), words.end());
  // adb shell would otherwise read from the host process's own input.
  command->stdin_mode = process::InputMode::null;
  command->stdout_mode = process::OutputMode::pipe;
  command->stderr_mode = process::ErrorOutputMode::pipe;
  command->kill_on_drop = true;

  // Rounded up, so 1.5 ms becomes 2 ms and a limit below one millisecond does not become zero.
  process::RunOptions options{.timeout = std::chrono::ceil<std::chrono::milliseconds>(limit)};
  auto output = co_await process::run(std::move(*command), options);
  if (!output) {
    if (output.error().kind == process::ProcessErrorKind::timed_out) {
      co_return fail(ScrcpyError::not_ready(std::string(kEncoderQueryTimedOut)));
    }
    co_return fail(ScrcpyError::process(output.error().text()));
  }
  // Both streams are searched. The newline keeps the last line of one from running into the first
  // line of the other.
  const std::string text = text::decode_utf8_lossy(output->standard_output.bytes) + "\n" +
                           text::decode_utf8_lossy(output->standard_error.bytes);
  auto encoders = parse_video_encoders(text);
  // Encoders found count even if the command failed, and a successful command may give an empty
  // list. Only a failure without encoders is an error, told by the start of the combined output.
  if (output->status.success() || !encoders.empty())
    co_return encoders;
  co_return fail(
      ScrcpyError::process(std::string(text::truncate_to_scalars(text, kFailureTextScalars))));
}

} // namespace kavro::mirror

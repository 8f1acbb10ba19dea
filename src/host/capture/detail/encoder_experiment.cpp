/*
 * Reads the operator's "name=value" request for an encoder experiment, claims it and supplies the
 * pieces for running it. The claim parses the file, rewrites it with enabled=false and hands out
 * the config only when the rewrite succeeded, so a claimed request does not start again by itself.
 * The case list, the capability list and the wait for activity share no state with the claim.
 */
#include "host/capture/detail/encoder_experiment.hpp"

#include "core/fs/atomic_save.hpp"
#include "core/fs/file_reading.hpp"
#include "core/text/ascii.hpp"
#include "core/text/utf8.hpp"

#include <algorithm>
#include <charconv>
#include <fmt/format.h>
#include <string>

namespace kavro::host {
namespace {

namespace stdfs = std::filesystem;

constexpr std::size_t kMaxSerialBytes = 128;
constexpr std::uint64_t kDefaultCaseSeconds = 20;
constexpr std::uint64_t kDefaultWindowMs = 2000;
constexpr std::uint16_t kCaseMaxFps = 20;

// An optional "+" and one or more digits, within 64 bits; else the default.
std::uint64_t unsigned_or(std::string_view value, std::uint64_t fallback) {
  if (value.starts_with('+'))
    value.remove_prefix(1);
  // Refuses "", "+", "-5" and "12x" before the conversion. A number too large for 64 bits passes
  // this test and is caught by the error from from_chars.
  if (value.empty() ||
      !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return fallback;
  std::uint64_t number = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
  if (error != std::errc() || end != value.data() + value.size())
    return fallback;
  return number;
}

} // namespace

std::optional<EncoderExperimentConfig> parse_encoder_experiment(std::string_view text) {
  bool enabled = false;
  EncoderExperimentConfig config;
  std::string case_seconds, window_ms;
  bool has_case_seconds = false, has_window = false;
  while (!text.empty()) {
    const auto newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    // A last line without a newline is taken whole, and the empty rest then ends the loop.
    text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
    if (line.ends_with('\r'))
      line.remove_suffix(1);
    line = text::trim(line);
    if (line.empty() || line.front() == '#' || line.front() == ';')
      continue;
    // The first "=" splits the line, so a value may contain more of them. A "#" after a value
    // belongs to the value. When a name is repeated, the later line wins.
    const auto equals = line.find('=');
    if (equals == std::string_view::npos)
      continue;
    const auto name = ascii_lowered(text::trim(line.substr(0, equals)));
    const auto value = text::trim(line.substr(equals + 1));
    if (name == "enabled") {
      const auto lower = ascii_lowered(value);
      enabled = lower == "true" || lower == "yes" || lower == "1";
    } else if (name == "serial") {
      config.serial = std::string(value);
    } else if (name == "case_seconds") {
      case_seconds = std::string(value);
      has_case_seconds = true;
    } else if (name == "activity_window_ms") {
      window_ms = std::string(value);
      has_window = true;
    }
  }
  // The limits apply after the default: "5" becomes 10, "300" becomes 120 and "abc" becomes 20.
  config.case_seconds = std::clamp<std::uint64_t>(
      has_case_seconds ? unsigned_or(case_seconds, kDefaultCaseSeconds) : kDefaultCaseSeconds, 10,
      120);
  config.activity_window_ms = std::clamp<std::uint64_t>(
      has_window ? unsigned_or(window_ms, kDefaultWindowMs) : kDefaultWindowMs, 500, 5000);
  // Checked after the whole file is read, so the order of the lines does not matter. A serial of
  // exactly 128 bytes is accepted.
  if (!enabled || config.serial.empty() || config.serial.size() > kMaxSerialBytes)
    return std::nullopt;
  return config;
}

std::string claimed_experiment_text(const EncoderExperimentConfig& config) {
  // Must stay readable for parse_encoder_experiment. The clamped numbers are written, so a
  // requested 300 seconds is saved as 120, and the operator's own comment lines are not kept.
  return fmt::format("; One-shot encoder experiment was claimed by the Host.\n"
                     "; Set enabled=true explicitly to run again.\n"
                     "enabled=false\n"
                     "serial={}\n"
                     "case_seconds={}\n"
                     "activity_window_ms={}\n",
                     config.serial, config.case_seconds, config.activity_window_ms);
}

std::optional<EncoderExperimentConfig> claim_encoder_experiment_config(const stdfs::path& path,
                                                                       const HostContext& context) {
  // The operator's own file, which may be kept behind a link; a FIFO or a device in its place is
  // refused at once, never waited on.
  const auto read = fs::read_whole_file(path, {.follow_links = true, .regular_only = true});
  if (!read || !text::is_valid_utf8(*read))
    return std::nullopt;
  auto config = parse_encoder_experiment(*read);
  // A disabled or incomplete request leaves the file untouched and records no event.
  if (!config)
    return std::nullopt;
  // The claim replaces the file whole, so that a failure leaves the operator's request intact.
  const Status claimed =
      fs::save_file_atomically(path, claimed_experiment_text(*config),
                               {.temporary_name = path.filename().string() + ".claim.tmp"});
  if (!claimed) {
    context.record("ENCODER_EXPERIMENT_COMPLETE",
                   {{"serial", config->serial}, {"status", "CONFIG_CLAIM_FAILED"}});
    return std::nullopt;
  }
  return config;
}

std::optional<EncoderExperimentConfig> claim_encoder_experiment_config(const HostContext& context) {
  auto root = context.endpoint_root();
  if (!root)
    return std::nullopt;
  return claim_encoder_experiment_config(*root / "host" / std::string(kExperimentFileName),
                                         context);
}

std::vector<EncoderExperimentCase>
encoder_experiment_cases(const std::vector<mirror::VideoEncoderInfo>& encoders) {
  // The first three cases leave the encoder unnamed, and B and C each differ from A in one
  // setting. Every listed encoder then adds a case with A's settings, so two encoders give five
  // cases.
  std::vector<EncoderExperimentCase> cases{
      {"A_PRODUCTION", std::nullopt, kCaseMaxFps, true},
      {"B_NO_PROFILE_LEVEL", std::nullopt, kCaseMaxFps, false},
      {"C_NO_MAX_FPS", std::nullopt, std::nullopt, true},
  };
  for (const auto& encoder : encoders)
    cases.push_back({"ENCODER_" + encoder.name, encoder.name, kCaseMaxFps, true});
  return cases;
}

json::Value encoder_capabilities_json(const std::vector<mirror::VideoEncoderInfo>& encoders) {
  json::Value list = json::Value::array();
  for (const auto& encoder : encoders)
    list.push_back({{"name", encoder.name}, {"capability", encoder.kind.value_or("unavailable")}});
  return list;
}

// Waits without a time limit. `activity` is a reference, so the caller must keep the receiver
// alive until this completes.
boost::asio::awaitable<Status> wait_for_device_activity(ControlActivityReceiver& activity,
                                                        std::string serial) {
  for (;;) {
    auto value = co_await activity.recv();
    if (value) {
      if (*value == serial)
        co_return Status{};
      continue;
    }
    // Other receive errors, such as having fallen behind the broadcast, do not end the wait; a
    // later event can still match.
    if (value.error().kind() == async::broadcast::RecvError::Kind::closed)
      co_return fail(kActivityChannelClosed);
  }
}

} // namespace kavro::host

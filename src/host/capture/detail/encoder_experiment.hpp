#pragma once

// The one-shot encoder experiment an operator asks for in "encoder-experiment.ini": the claim
// of the request (so it runs once), its settings, its list of cases and the wait for the phone's
// activity; encoder_experiment_run.hpp runs it.

#include "core/json/value.hpp"
#include "host/capture/detail/control_activity.hpp"
#include "host/capture/host_context.hpp"
#include "mirror/encoders.hpp"

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::host {

inline constexpr std::string_view kExperimentFileName = "encoder-experiment.ini";
inline constexpr std::string_view kActivityChannelClosed = "activity channel closed";

struct EncoderExperimentConfig {
  std::string serial;
  std::uint64_t case_seconds = 20;
  std::uint64_t activity_window_ms = 2000;
  friend bool operator==(const EncoderExperimentConfig&, const EncoderExperimentConfig&) = default;
};

// What the file asks for, read leniently: unknown keys and malformed lines are skipped, bad
// numbers take their defaults, numbers are clamped. Nothing unless enabled with a serial of 1
// to 128 bytes.
std::optional<EncoderExperimentConfig> parse_encoder_experiment(std::string_view text);

// The file's content once claimed: the experiment disabled, its settings kept.
std::string claimed_experiment_text(const EncoderExperimentConfig& config);

// Reads the file at `path`; when it asks for a run, replaces it with the claimed text (through a
// temporary file and a rename, so a failed claim leaves the request as it was) and returns the
// settings. A failed claim is reported to the context's log as ENCODER_EXPERIMENT_COMPLETE
// "CONFIG_CLAIM_FAILED".
std::optional<EncoderExperimentConfig>
claim_encoder_experiment_config(const std::filesystem::path& path, const HostContext& context);
// The file in the folder "host" under the context's endpoint root.
std::optional<EncoderExperimentConfig> claim_encoder_experiment_config(const HostContext& context);

struct EncoderExperimentCase {
  std::string name;
  std::optional<std::string> encoder;
  std::optional<std::uint16_t> max_fps;
  bool profile_level_forced = true;
  friend bool operator==(const EncoderExperimentCase&, const EncoderExperimentCase&) = default;
};

// The three fixed cases, then one per reported encoder.
std::vector<EncoderExperimentCase>
encoder_experiment_cases(const std::vector<mirror::VideoEncoderInfo>& encoders);

// [{"name", "capability"}], "unavailable" where the server gave no kind.
json::Value encoder_capabilities_json(const std::vector<mirror::VideoEncoderInfo>& encoders);

// Until a control event of `serial`; lag notices and other phones are skipped.
boost::asio::awaitable<Status> wait_for_device_activity(ControlActivityReceiver& activity,
                                                        std::string serial);

} // namespace kavro::host

#pragma once

// The run of the encoder experiment: each case's stream measured from the phone's first activity
// on while a remote viewer controls it, every outcome reported as a host event.

#include "core/json/value.hpp"
#include "host/capture/detail/encoder_experiment.hpp"
#include "host/capture/host_context.hpp"

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kavro::host {

inline constexpr std::string_view kNoActiveChangeWindow = "NO_ACTIVE_CHANGE_WINDOW";
inline constexpr std::string_view kStreamEndedBeforeActivity =
    "experiment stream ended before activity";
inline constexpr std::string_view kStreamEnded = "experiment stream ended";

// The measurement of one case from its first activity event on. Every count saturates; instants
// are the monotonic clock's, read once per event or access unit.
struct ExperimentCaseCounters {
  using Instant = std::chrono::steady_clock::time_point;

  Instant measurement_start;
  Instant window_start;
  Instant window_end;
  std::chrono::nanoseconds window_total{0};
  std::uint64_t active_change_events = 1;
  std::uint64_t access_units = 0;
  std::uint64_t keyframes = 0;
  std::uint64_t bytes = 0;
  std::uint64_t active_window_access_units = 0;
  std::uint64_t gaps_over_200_ms = 0;
  std::uint64_t gaps_over_500_ms = 0;
  std::uint64_t gaps_over_1000_ms = 0;
  std::uint64_t max_gap_ms = 0;
  std::optional<Instant> last_access_unit;
  std::uint64_t duration_ms = 0;
  std::uint64_t active_change_window_ms = 0;

  // The counters of a measurement started by the activity event at `at`.
  static ExperimentCaseCounters begin(Instant at, std::chrono::milliseconds window);
  // Another activity event: it prolongs the current window or, after its end, opens a new one.
  void on_activity(Instant at, std::chrono::milliseconds window);
  void on_bytes(std::size_t count);
  // Counts `nal` when it starts an access unit: a coded slice at the picture's first macroblock.
  void on_nal_unit(std::span<const std::uint8_t> nal, Instant at);
  // Closes the current window at `at` at the latest and fixes both durations.
  void finish(Instant at);
};

// "ENCODER_EXPERIMENT_CASE_RESULT"'s details, "serial" left to the caller.
json::Value experiment_case_result(const std::string& case_name,
                                   const ExperimentCaseCounters& counters);

// How long the experiment waits; tests shorten them.
struct EncoderExperimentWaits {
  std::chrono::nanoseconds first_activity = std::chrono::seconds(300);
  std::chrono::nanoseconds case_activity = std::chrono::seconds(120);
  std::chrono::nanoseconds pause_after_case = std::chrono::seconds(3);
  std::chrono::nanoseconds stream_ready = std::chrono::seconds(20);
  // The measurement of each case in place of the settings' `case_seconds`.
  std::optional<std::chrono::nanoseconds> case_length;
};

struct EncoderExperimentOptions {
  EncoderExperimentWaits waits;
  // Called right before each wait for activity: with an empty name before the first one, with
  // the case's name once its stream runs and activity from before it was dropped. A test sends
  // its control events from here.
  std::function<void(const std::string& case_name)> awaiting_activity;
};

// The whole experiment, reported only through the context's log; ends after its one
// "ENCODER_EXPERIMENT_COMPLETE". The phone's activity is the context's control activity.
boost::asio::awaitable<void> run_encoder_experiment(HostContext context,
                                                    std::filesystem::path adb_path,
                                                    std::filesystem::path server_path,
                                                    EncoderExperimentConfig config,
                                                    EncoderExperimentOptions options);

} // namespace kavro::host

#pragma once

// The on-disk record of one asynchronous image or voice-over job at a provider reached through a
// user-defined task mapping: written before the paid submit goes out, so that a job is never
// submitted twice and can be resumed after a restart.

#include "ai/records/generic_video_config.hpp"
#include "ai/records/video_task.hpp"
#include "core/json/record.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace kavro::ai {

namespace image_task_state {
// Written before the submit request; a record left so means nobody knows whether the provider
// accepted (and charged for) the task.
inline constexpr std::string_view submitting = "SUBMITTING";
inline constexpr std::string_view processing = "PROCESSING";
inline constexpr std::string_view ready = "READY";
inline constexpr std::string_view failed = "FAILED";
inline constexpr std::string_view cancelled = "CANCELLED";
// A READY result stored in the project; the record stays as a closed job.
inline constexpr std::string_view consumed = "CONSUMED";
} // namespace image_task_state

struct ImageTask {
  std::string job_id;
  // The request fingerprint (compact JSON) the job was submitted with.
  std::string input;
  std::string state;
  std::optional<VideoTicket> ticket;
  // The mapping the task was submitted with; its poll interval and time limit hold for the job.
  GenericVideoConfig config;
  std::optional<std::string> asset_path;

  friend bool operator==(const ImageTask&, const ImageTask&) = default;

  using I = ImageTask;
  // `ticket` may be left out of the object form but has its element in the array form;
  // `assetPath` may be left out of both.
  static constexpr auto json_record =
      json::record("struct ImageTask", json::field("jobId", &I::job_id),
                   json::field("input", &I::input), json::field("state", &I::state),
                   json::field("ticket", &I::ticket), json::field("config", &I::config),
                   json::optional_field("assetPath", &I::asset_path))
          .signed_exponents_in_messages();
};

} // namespace kavro::ai

#pragma once

// The stored state of a scene's one paid video task, with the provider's handle on it, the words
// its states and cancel results are written with, and the input fingerprint by which a later job
// recognises the same paid inputs (so that a task is resumed, never paid twice).

#include "ai/records/video_generation_request.hpp"
#include "core/json/record.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kavro::ai {

struct VideoTicket {
  std::string provider_job_id;
  std::string status_url;
  std::string result_url;
  std::optional<std::string> cancel_url;

  friend bool operator==(const VideoTicket&, const VideoTicket&) = default;

  using T = VideoTicket;
  static constexpr auto json_record =
      json::record("struct VideoTicket", json::field("providerJobId", &T::provider_job_id),
                   json::field("statusUrl", &T::status_url),
                   json::field("resultUrl", &T::result_url),
                   json::field("cancelUrl", &T::cancel_url))
          .signed_exponents_in_messages();
};

struct VideoTask {
  std::string job_id;
  std::string provider_id;
  std::string input_fingerprint;
  std::string state;
  std::optional<VideoTicket> ticket;
  std::optional<std::string> error;
  std::optional<std::string> cancel_result;

  friend bool operator==(const VideoTask&, const VideoTask&) = default;

  using T = VideoTask;
  static constexpr auto json_record =
      json::record("struct VideoTask", json::field("jobId", &T::job_id),
                   json::field("providerId", &T::provider_id),
                   json::field("inputFingerprint", &T::input_fingerprint),
                   json::field("state", &T::state), json::field("ticket", &T::ticket),
                   json::field("error", &T::error), json::field("cancelResult", &T::cancel_result))
          .signed_exponents_in_messages();
};

// The states the system writes; any other text is read and kept.
namespace video_task_state {
inline constexpr std::string_view submitting = "submitting";
inline constexpr std::string_view queued = "queued";
inline constexpr std::string_view processing = "processing";
inline constexpr std::string_view downloading = "downloading";
inline constexpr std::string_view ready = "ready";
inline constexpr std::string_view failed = "failed";
inline constexpr std::string_view cancelled = "cancelled";
} // namespace video_task_state

// Whether a task in this state may still be charged for: submitting, queued, processing or
// downloading, exactly.
bool is_active_video_task_state(std::string_view state);

// What the provider answered when the user stopped a job.
namespace video_cancel_result {
inline constexpr std::string_view requested = "已请求取消；供应商正在运行的任务仍可能计费";
inline constexpr std::string_view already_finished = "供应商任务已经完成；可在供应商后台查看";
inline constexpr std::string_view unsupported = "unsupported：供应商不支持取消，已停止本地等待";
inline constexpr std::string_view unconfirmed = "供应商取消未确认；已停止本地等待，任务仍可能计费";
} // namespace video_cancel_result

// The service identity: provider id, ":", protocol, ":", video model (empty when none).
std::string video_service_key(std::string_view provider_id, std::string_view protocol,
                              std::string_view video_model);

// SHA-256, in 64 lower-case hexadecimal digits, of key, NUL, prompt, NUL, ratio, NUL, duration.
std::string basic_input_fingerprint(std::string_view key, std::string_view prompt,
                                    std::string_view aspect_ratio, std::uint32_t duration_seconds);

// Whether the request carries any optional input: a set optional, a non-empty reference list, or
// provider options other than null.
bool has_advanced_video_inputs(const VideoGenerationRequest& request);

// The digest of the paid inputs: with advanced inputs, SHA-256 of the key followed by the
// request's compact text; otherwise the basic form of the prompt, the project's aspect ratio and
// the scene's duration.
std::string video_input_fingerprint(std::string_view key, const VideoGenerationRequest& request,
                                    std::string_view prompt, std::string_view aspect_ratio,
                                    std::uint32_t duration_seconds);

} // namespace kavro::ai

#pragma once

// What image and voice-over generation take from their caller besides the environment: the
// transport's limits, the timing of asynchronous provider tasks, the voice-over probe's limit,
// where an abnormal end of a job is logged, and the video jobs that a cancel looks at first.

#include "ai/media/detail/async_image_task.hpp"
#include "ai/transport/client.hpp"

#include <chrono>
#include <functional>
#include <string_view>

namespace kavro::ai {

// Stops the running video generation job of that id; true when there was one.
using VideoJobCancel = std::function<bool(std::string_view job_id)>;

// Step 2 of every cancel: the process's scene video jobs (`cancel_video_job`).
VideoJobCancel default_video_job_cancel();

struct MediaGenerationSettings {
  TransportSettings transport{};
  AsyncImageTiming async_timing{};
  // A voice-over probe that hangs is killed past this.
  std::chrono::milliseconds probe_limit = std::chrono::seconds(60);
  // Receives one line for each job that ended abnormally; empty: the shared diagnostics log of
  // the environment's runtime root.
  std::function<void(std::string_view line)> log;
  VideoJobCancel cancel_video_job = default_video_job_cancel();
};

} // namespace kavro::ai

#pragma once

// What image and voice-over generation take from their caller besides the environment: the
// transport's limits, the timing of asynchronous provider tasks, the voice-over probe's limit and
// where an abnormal end of a job is logged.

#include "ai/media/detail/async_image_task.hpp"
#include "ai/transport/client.hpp"

#include <chrono>
#include <functional>
#include <string_view>

namespace kavro::ai {

struct MediaGenerationSettings {
  TransportSettings transport{};
  AsyncImageTiming async_timing{};
  // A voice-over probe that hangs is killed past this.
  std::chrono::milliseconds probe_limit = std::chrono::seconds(60);
  // Receives one line for each job that ended abnormally; empty: the shared diagnostics log of
  // the environment's runtime root.
  std::function<void(std::string_view line)> log;
};

} // namespace kavro::ai

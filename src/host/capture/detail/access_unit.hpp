#pragma once

// One H.264 access unit of a shared capture, as every consumer of a phone's video receives it.

#include "webrtc/sample_bytes.hpp"

#include <chrono>
#include <cstdint>

namespace kavro::host {

struct EncodedAccessUnit {
  // Annex B, every NAL unit behind 00 00 00 01; shared by every copy, never copied.
  webrtc::SampleBytes bytes;
  bool is_keyframe = false;
  // Counted from 1 in each pipeline run, saturating.
  std::uint64_t frame_sequence = 0;
  // The host's wall clock at publishing, in milliseconds since 1970 (0 before 1970).
  std::uint64_t host_capture_timestamp_ms = 0;
  // The host's monotonic clock at the same moment, for ages and delays on the host.
  std::chrono::steady_clock::time_point captured_at;
};

} // namespace kavro::host

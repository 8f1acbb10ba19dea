#pragma once

// The decisions a single-phone viewer session makes for each access unit, apart from the I/O:
// which units are written and under what time limit, what a write's outcome changes, and the
// text that reports a session's end. The session loop joins them to the peer and the capture.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kavro::host {

inline constexpr std::size_t kEndReasonMaxChars = 200;
inline constexpr std::string_view kShardStreamEnded = "shard stream ended";
inline constexpr std::string_view kVideoStreamEnded = "video stream ended";

// The first 200 Unicode scalars of a failure text; a multi-byte character is never split.
std::string end_reason(std::string_view failure);

struct SessionWriteLimits {
  std::chrono::nanoseconds focused{std::chrono::seconds(1)};
  // The keyframe that ends a wait for one goes out under the shorter limit.
  std::chrono::nanoseconds keyframe_after_wait{std::chrono::milliseconds(200)};
  std::chrono::nanoseconds unfocused{std::chrono::milliseconds(250)};
  std::chrono::nanoseconds bootstrap{std::chrono::seconds(1)};
  std::chrono::nanoseconds audio{std::chrono::milliseconds(100)};
};

// What the session knows between units.
struct LiveState {
  bool focused = false;
  bool awaiting_keyframe = true;
  bool audio_started = false;
  bool first_frame_sent = false;
};

// The time limit of a live unit's write, or none when the unit is dropped unwritten (a wait for
// a keyframe that this unit does not end).
std::optional<std::chrono::nanoseconds> live_write_limit(const LiveState& state, bool is_keyframe,
                                                         const SessionWriteLimits& limits = {});

enum class WriteOutcome { written, timed_out, failed };

// What the session does after a live write.
struct AfterWrite {
  bool start_audio = false;
  bool send_first_frame = false;
  // The session ends with this failure (the write failed on a Failed or Closed peer).
  bool end_session = false;
};

// Applies one write's outcome to the state. `peer_closed` is read only after a failed write.
AfterWrite after_live_write(LiveState& state, WriteOutcome outcome, bool peer_closed);

} // namespace kavro::host

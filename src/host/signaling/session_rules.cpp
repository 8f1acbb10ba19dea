/*
 * Decides before a live write whether and how long it may run, and afterwards what its outcome
 * changes. live_write_limit and after_live_write meet in LiveState: a late or failed write sets
 * awaiting_keyframe, so later units are dropped until a keyframe is written.
 */
#include "host/signaling/session_rules.hpp"

#include "core/text/utf8.hpp"

namespace kavro::host {

std::string end_reason(std::string_view failure) {
  return std::string(text::truncate_to_scalars(failure, kEndReasonMaxChars));
}

std::optional<std::chrono::nanoseconds> live_write_limit(const LiveState& state, bool is_keyframe,
                                                         const SessionWriteLimits& limits) {
  if (state.awaiting_keyframe && !is_keyframe)
    return std::nullopt;
  // Focus is tested first, so by default a focused viewer's awaited keyframe gets 1 s, while an
  // unfocused viewer's gets 200 ms.
  if (state.focused)
    return limits.focused;
  return state.awaiting_keyframe ? limits.keyframe_after_wait : limits.unfocused;
}

AfterWrite after_live_write(LiveState& state, WriteOutcome outcome, bool peer_closed) {
  AfterWrite after;
  switch (outcome) {
  case WriteOutcome::written:
    state.awaiting_keyframe = false;
    // Sound only once video flows, and only for the viewer that has the phone in focus.
    if (state.focused && !state.audio_started) {
      state.audio_started = true;
      after.start_audio = true;
    }
    if (!state.first_frame_sent) {
      state.first_frame_sent = true;
      after.send_first_frame = true;
    }
    break;
  case WriteOutcome::timed_out:
    state.awaiting_keyframe = true;
    break;
  case WriteOutcome::failed:
    if (peer_closed)
      after.end_session = true;
    else
      state.awaiting_keyframe = true;
    break;
  }
  return after;
}

} // namespace kavro::host

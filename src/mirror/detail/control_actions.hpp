#pragma once

// One control event carried out on a ready persistent session: the checks its kind needs, then
// its messages with the timing of the gesture.

#include "adb/input_event.hpp"
#include "core/async/time.hpp"
#include "mirror/control_session.hpp"
#include "mirror/control_writes.hpp"
#include "mirror/scrcpy_error.hpp"

#include <boost/asio/awaitable.hpp>
#include <chrono>

namespace kavro::mirror {

inline constexpr std::string_view kTextInjectionTimedOut = "persistent text injection timed out";
inline constexpr std::string_view kClipboardControlTimedOut =
    "persistent clipboard control timed out";

// A swipe sends at most this many moves, at most one every 16 ms.
inline constexpr std::uint32_t kMaxSwipeMoves = 240;

enum class ActionOutcome { done, unsupported };

// Screenshots and recordings are `unsupported`; nothing is written for them. Every write has
// `write_deadline`; a clipboard event's write and acknowledgement share one. A long press's hold
// and a swipe's steps wait on `gesture_time`.
boost::asio::awaitable<ScrcpyResult<ActionOutcome>>
carry_out_control_event(PersistentControlSession& session, const adb::InputEvent& event,
                        std::chrono::nanoseconds write_deadline = kControlWriteDeadline,
                        const async::TimeSource& gesture_time = async::steady_time());

} // namespace kavro::mirror

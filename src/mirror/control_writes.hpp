#pragma once

// The writes every sender of control messages rests on: one message under its deadline, a touch
// on the session's screen, a key press as down and up.

#include "adb/input_event.hpp"
#include "mirror/control_session.hpp"
#include "mirror/scrcpy_error.hpp"

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>

namespace kavro::mirror {

inline constexpr std::chrono::seconds kControlWriteDeadline{3};
inline constexpr std::string_view kControlWriteTimedOut = "persistent control write timed out";

// The Android key code of a control key: back 4, home 3, recent 187, ...
[[nodiscard]] std::uint32_t control_key_code(adb::ControlKey key);

// The whole message within `deadline`; the session is neither changed nor discarded.
boost::asio::awaitable<ScrcpyResult<void>>
write_control_message(PersistentControlSession& session, std::span<const std::uint8_t> message,
                      std::chrono::nanoseconds deadline = kControlWriteDeadline);

// A touch at (x, y) on the screen the session recorded when it started.
boost::asio::awaitable<ScrcpyResult<void>>
send_touch_event(PersistentControlSession& session, std::uint32_t x, std::uint32_t y,
                 std::uint16_t pressure, std::uint8_t action,
                 std::chrono::nanoseconds deadline = kControlWriteDeadline);

// Key down, then key up at once; a failed key down sends no key up.
boost::asio::awaitable<ScrcpyResult<void>>
send_key_press(PersistentControlSession& session, std::uint32_t keycode,
               std::chrono::nanoseconds deadline = kControlWriteDeadline);

// The not-ready error of a failed timed write: `timed_out_detail` for the deadline, the I/O
// error's own text otherwise.
[[nodiscard]] ScrcpyError timed_write_error(const TimedFailure& failure,
                                            std::string_view timed_out_detail);

} // namespace kavro::mirror

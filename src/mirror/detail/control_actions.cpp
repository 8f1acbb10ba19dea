/*
 * Plays one input event on a session as one or more control messages. The dispatcher at the end
 * picks a helper by the event's kind, and helpers with limits to check do so before their first
 * write, so refused input sends nothing. Touch gestures are a down, then waits or moves, then an
 * up; a failed write ends the gesture at that point with its error. Text and clipboard events call
 * the session directly, so that a timeout carries their own wording.
 */
#include "mirror/detail/control_actions.hpp"

#include "core/async/time.hpp"
#include "mirror/control_messages.hpp"

#include <algorithm>
#include <string>
#include <type_traits>

namespace kavro::mirror {
namespace {

namespace asio = boost::asio;
using Event = adb::InputEvent;
using Outcome = ScrcpyResult<ActionOutcome>;

constexpr std::uint32_t kMoveEveryMs = 16;

Outcome done() {
  return ActionOutcome::done;
}

Outcome done_or(const ScrcpyResult<void>& written) {
  if (!written)
    return fail(written.error());
  return done();
}

// The i-th of n points from `from` to `to`, the difference taken signed and the division
// truncating toward zero.
std::uint32_t along(std::uint32_t from, std::uint32_t to, std::uint32_t i, std::uint32_t n) {
  // Widened before subtracting, as the unsigned difference from 100 to 50 would wrap. In 3 moves
  // that path gives -50 * 1 / 3 = -16, so 84, then 67, then exactly 50 once i equals n. n must not
  // be zero.
  const std::int64_t step = (static_cast<std::int64_t>(to) - static_cast<std::int64_t>(from)) *
                            static_cast<std::int64_t>(i) / static_cast<std::int64_t>(n);
  return static_cast<std::uint32_t>(static_cast<std::int64_t>(from) + step);
}

asio::awaitable<Outcome> tap(PersistentControlSession& session, const Event::Tap& tap,
                             std::chrono::nanoseconds deadline) {
  if (auto valid = validate_touch_point(tap.x, tap.y); !valid)
    co_return fail(valid.error());
  if (auto down = co_await send_touch_event(session, tap.x, tap.y, kPressed, kTouchDown, deadline);
      !down) {
    co_return fail(down.error());
  }
  co_return done_or(co_await send_touch_event(session, tap.x, tap.y, kLifted, kTouchUp, deadline));
}

asio::awaitable<Outcome> long_press(PersistentControlSession& session,
                                    const Event::LongPress& press,
                                    std::chrono::nanoseconds deadline,
                                    const async::TimeSource& time) {
  if (auto valid = validate_touch_point(press.x, press.y); !valid)
    co_return fail(valid.error());
  const std::chrono::milliseconds hold(press.duration_ms);
  if (auto valid = validate_touch_duration(hold); !valid)
    co_return fail(valid.error());
  if (auto down =
          co_await send_touch_event(session, press.x, press.y, kPressed, kTouchDown, deadline);
      !down) {
    co_return fail(down.error());
  }
  // The hold is counted from the end of the touch down's write, so a slow write does not shorten
  // it.
  co_await time.sleep_until(time.now() + hold);
  co_return done_or(
      co_await send_touch_event(session, press.x, press.y, kLifted, kTouchUp, deadline));
}

asio::awaitable<Outcome> swipe(PersistentControlSession& session, const Event::Swipe& swipe,
                               std::chrono::nanoseconds deadline, const async::TimeSource& time) {
  // Checking both ends is enough for the moves as well, since every point from along lies between
  // them.
  if (auto valid = validate_touch_point(swipe.from_x, swipe.from_y); !valid) {
    co_return fail(valid.error());
  }
  if (auto valid = validate_touch_point(swipe.to_x, swipe.to_y); !valid) {
    co_return fail(valid.error());
  }
  if (auto valid = validate_touch_duration(std::chrono::milliseconds(swipe.duration_ms)); !valid) {
    co_return fail(valid.error());
  }
  if (auto down = co_await send_touch_event(session, swipe.from_x, swipe.from_y, kPressed,
                                            kTouchDown, deadline);
      !down) {
    co_return fail(down.error());
  }
  // 300 ms gives 18 moves and 50 ms gives 3. 10000 ms would give 625 and is cut to 240, about one
  // every 42 ms. The lower bound keeps the divisor in the loop from being zero.
  const std::uint32_t moves = std::clamp(swipe.duration_ms / kMoveEveryMs, 1u, kMaxSwipeMoves);
  const double seconds = swipe.duration_ms / 1000.0;
  // Every wait is measured from the end of the touch down, so slow writes do not stretch the
  // gesture; they only shorten the later waits.
  const auto origin = time.now();
  // Counts from 1 because the touch down already stands at the start point. For 300 ms and 18
  // moves the first wait ends at about 16.7 ms and the last at 300 ms, with that last move on the
  // end point.
  for (std::uint32_t i = 1; i <= moves; ++i) {
    const auto offset = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(seconds * i / moves));
    co_await time.sleep_until(origin + offset);
    auto moved = co_await send_touch_event(session, along(swipe.from_x, swipe.to_x, i, moves),
                                           along(swipe.from_y, swipe.to_y, i, moves), kPressed,
                                           kTouchMove, deadline);
    if (!moved)
      co_return fail(moved.error());
  }
  // The last move has already reached this point, so lifting here adds no further travel.
  co_return done_or(
      co_await send_touch_event(session, swipe.to_x, swipe.to_y, kLifted, kTouchUp, deadline));
}

asio::awaitable<Outcome> text(PersistentControlSession& session, const Event::Text& typed,
                              std::chrono::nanoseconds deadline) {
  if (!control_text_fits(typed.text)) {
    co_return fail(ScrcpyError::process(std::string(kInvalidText)));
  }
  const auto message = encode_inject_text(typed.text);
  // Not sent through write_control_message, which would report a timeout with its general text
  // instead of the one for text injection.
  auto written = co_await session.timed_write(message, deadline);
  if (!written)
    co_return fail(timed_write_error(written.error(), kTextInjectionTimedOut));
  co_return done();
}

asio::awaitable<Outcome> clipboard(PersistentControlSession& session, const Event::Clipboard& clip,
                                   std::chrono::nanoseconds deadline) {
  if (!control_text_fits(clip.text)) {
    co_return fail(ScrcpyError::process(std::string(kInvalidClipboardText)));
  }
  // Drawn after the length check, so a refused text uses up no number. The same number goes into
  // the message and into the wait, which ties the answer to this text; a failed exchange does not
  // give it back, so the next text gets a new one.
  const std::uint64_t sequence = session.next_clipboard_sequence();
  // Paste flag set: the server pastes into the focused field after setting the clipboard.
  const auto message = encode_set_clipboard(clip.text, sequence, true);
  auto exchanged = co_await session.timed_write_and_acknowledge(message, sequence, deadline);
  if (!exchanged) {
    co_return fail(timed_write_error(exchanged.error(), kClipboardControlTimedOut));
  }
  co_return done();
}

} // namespace

// The helpers receive references into the event's variant, so the event, like the session and the
// time source, must stay alive and unchanged until the await ends.
asio::awaitable<Outcome> carry_out_control_event(PersistentControlSession& session,
                                                 const Event& event,
                                                 std::chrono::nanoseconds deadline,
                                                 const async::TimeSource& time) {
  if (const auto* kind = std::get_if<Event::Tap>(&event.kind)) {
    co_return co_await tap(session, *kind, deadline);
  }
  if (const auto* kind = std::get_if<Event::LongPress>(&event.kind)) {
    co_return co_await long_press(session, *kind, deadline, time);
  }
  if (const auto* kind = std::get_if<Event::Swipe>(&event.kind)) {
    co_return co_await swipe(session, *kind, deadline, time);
  }
  if (const auto* kind = std::get_if<Event::Text>(&event.kind)) {
    co_return co_await text(session, *kind, deadline);
  }
  if (const auto* kind = std::get_if<Event::Key>(&event.kind)) {
    co_return done_or(co_await send_key_press(session, control_key_code(kind->key), deadline));
  }
  if (std::holds_alternative<Event::Wake>(event.kind)) {
    co_return done_or(co_await send_key_press(session, kKeycodeWakeup, deadline));
  }
  if (std::holds_alternative<Event::Rotate>(event.kind)) {
    // The message is a constant with static storage, so the span made from it stays valid
    // throughout the write.
    co_return done_or(co_await write_control_message(session, kRotateDeviceMessage, deadline));
  }
  if (const auto* kind = std::get_if<Event::Clipboard>(&event.kind)) {
    co_return co_await clipboard(session, *kind, deadline);
  }
  // A successful result, not an error: callers must look at the outcome to learn that nothing was
  // sent.
  co_return ActionOutcome::unsupported;
}

} // namespace kavro::mirror

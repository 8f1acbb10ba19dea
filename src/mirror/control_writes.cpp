/*
 * Sends single control messages over a session and turns failed writes into errors. Touches and
 * key presses are encoded here and pass through write_control_message, which applies the deadline
 * and has timed_write_error choose the error's text.
 */
#include "mirror/control_writes.hpp"

#include "mirror/control_messages.hpp"

#include <array>
#include <string>

namespace kavro::mirror {
namespace {

namespace asio = boost::asio;

// In the order of adb::ControlKey.
constexpr std::array<std::uint32_t, 8> kKeyCodes = {4, 3, 187, 24, 25, 26, 67, 66};

} // namespace

// The key's value is the index itself, so it must be 0 to 7 and the table must follow any change
// to the enum. Value 2 gives 187.
std::uint32_t control_key_code(adb::ControlKey key) {
  return kKeyCodes[static_cast<std::size_t>(key)];
}

ScrcpyError timed_write_error(const TimedFailure& failure, std::string_view timed_out_detail) {
  return ScrcpyError::not_ready(failure.timed_out ? std::string(timed_out_detail)
                                                  : failure.io_error);
}

asio::awaitable<ScrcpyResult<void>> write_control_message(PersistentControlSession& session,
                                                          std::span<const std::uint8_t> message,
                                                          std::chrono::nanoseconds deadline) {
  auto written = co_await session.timed_write(message, deadline);
  if (!written)
    co_return fail(timed_write_error(written.error(), kControlWriteTimedOut));
  co_return ScrcpyResult<void>{};
}

asio::awaitable<ScrcpyResult<void>> send_touch_event(PersistentControlSession& session,
                                                     std::uint32_t x, std::uint32_t y,
                                                     std::uint16_t pressure, std::uint8_t action,
                                                     std::chrono::nanoseconds deadline) {
  // The point goes out as given, neither scaled nor clamped to this size; checking it is left to
  // callers such as tap.
  const auto screen = session.screen();
  const auto message = encode_touch_event(action, x, y, screen.width, screen.height, pressure);
  co_return co_await write_control_message(session, message, deadline);
}

asio::awaitable<ScrcpyResult<void>> send_key_press(PersistentControlSession& session,
                                                   std::uint32_t keycode,
                                                   std::chrono::nanoseconds deadline) {
  // Down and up each get the whole deadline, so with the default 3 s a key press can take up to 6
  // s.
  const auto down = encode_inject_keycode(kKeyDown, keycode);
  if (auto written = co_await write_control_message(session, down, deadline); !written) {
    co_return written;
  }
  const auto up = encode_inject_keycode(kKeyUp, keycode);
  co_return co_await write_control_message(session, up, deadline);
}

} // namespace kavro::mirror

#pragma once

// The adb fallback of a control event: the `input` command line that carries it out on the phone
// when the scrcpy control session cannot, after the event's values have passed fixed bounds.

#include "adb/adb_error.hpp"
#include "adb/input_event.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::adb {

inline constexpr std::uint32_t kMaxScreenCoordinate = 16384;
inline constexpr std::uint32_t kMinGestureMs = 50;
inline constexpr std::uint32_t kMaxGestureMs = 10000;
inline constexpr std::size_t kMaxTypedTextBytes = 1000;

// "KEYCODE_BACK", "KEYCODE_HOME", ...
[[nodiscard]] std::string_view android_key_code_name(ControlKey key);

// "shell", "input" and the sub-command with its operands: "tap", "swipe" (a long press is a swipe
// that does not move), "text" (each space written "%s"), "keyevent". Values out of bounds and
// refused characters give `InvalidControlPayload`; kinds the fallback cannot carry out give
// `UnsupportedControl`. The words are not quoted: whoever joins them into one line for the
// phone's shell quotes each (shell_command_line).
AdbResult<std::vector<std::string>> input_event_adb_args(const InputEvent& event);

// The text as one word of a POSIX shell: in single quotes, each single quote inside it written
// '\'' (close, escaped quote, reopen).
[[nodiscard]] std::string shell_single_quote(std::string_view text);

// The words quoted one by one and joined by blanks, so that the phone's shell reads back exactly
// these words whatever they hold (quotes, parentheses, "*", "$", blanks).
[[nodiscard]] std::string shell_command_line(std::span<const std::string> words);

// adb arguments that begin with "shell", with the words after it made into one quoted command
// line: adb joins what follows "shell" with blanks and the phone's shell splits it again, so
// unquoted words would be re-read there.
[[nodiscard]] std::vector<std::string> quoted_adb_shell_args(std::span<const std::string> args);

} // namespace kavro::adb

#pragma once

// The messages written to a scrcpy server's control socket: a type byte and fixed big-endian
// fields, texts as UTF-8 with a byte count. The encoders are pure; the bounds a sender must check
// first (text length, touch point and duration) are here beside them.

#include "mirror/scrcpy_error.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace kavro::mirror {

inline constexpr std::uint8_t kInjectKeycode = 0;
inline constexpr std::uint8_t kInjectText = 1;
inline constexpr std::uint8_t kInjectTouchEvent = 2;
inline constexpr std::uint8_t kSetClipboard = 9;
inline constexpr std::uint8_t kRotateDevice = 11;

inline constexpr std::uint8_t kKeyDown = 0;
inline constexpr std::uint8_t kKeyUp = 1;
inline constexpr std::uint8_t kTouchDown = 0;
inline constexpr std::uint8_t kTouchUp = 1;
inline constexpr std::uint8_t kTouchMove = 2;
inline constexpr std::uint8_t kTouchCancel = 3;

inline constexpr std::uint16_t kPressed = 0xFFFF;
inline constexpr std::uint16_t kLifted = 0;

inline constexpr std::uint32_t kKeycodeWakeup = 224;
inline constexpr std::uint32_t kKeycodePaste = 279;

// The texts of INJECT_TEXT and SET_CLIPBOARD: 1 to 65535 bytes.
inline constexpr std::size_t kMaxControlTextBytes = 65535;
inline constexpr std::uint32_t kMaxTouchCoordinate = 16384;
inline constexpr std::chrono::milliseconds kMinTouchDuration{50};
inline constexpr std::chrono::milliseconds kMaxTouchDuration{10000};

inline constexpr std::string_view kInvalidText = "invalid text";
inline constexpr std::string_view kInvalidClipboardText = "invalid clipboard text";
inline constexpr std::string_view kInvalidTouchDuration = "invalid touch duration";
inline constexpr std::string_view kInvalidTouchPoint = "invalid touch point";

inline constexpr std::array<std::uint8_t, 1> kRotateDeviceMessage = {kRotateDevice};

// 14 bytes: type, action, key code, repeat 0, meta state 0.
std::array<std::uint8_t, 14> encode_inject_keycode(std::uint8_t action, std::uint32_t keycode);
// 5 + n bytes: type, byte count, the text.
std::vector<std::uint8_t> encode_inject_text(std::string_view text);
// 32 bytes: type, action, pointer id -2, x, y, screen width and height, pressure, buttons 0.
std::array<std::uint8_t, 32> encode_touch_event(std::uint8_t action, std::uint32_t x,
                                                std::uint32_t y, std::uint16_t width,
                                                std::uint16_t height, std::uint16_t pressure);
// 14 + n bytes: type, sequence, paste flag, byte count, the text.
std::vector<std::uint8_t> encode_set_clipboard(std::string_view text, std::uint64_t sequence,
                                               bool paste);

// Whether a text fits INJECT_TEXT and SET_CLIPBOARD.
[[nodiscard]] bool control_text_fits(std::string_view text);

// 50 ms to 10 s, both included; else the process-error kind with "invalid touch duration".
ScrcpyResult<void> validate_touch_duration(std::chrono::milliseconds duration);
// x and y at most 16384, whatever the phone's screen; else "invalid touch point".
ScrcpyResult<void> validate_touch_point(std::uint32_t x, std::uint32_t y);

} // namespace kavro::mirror

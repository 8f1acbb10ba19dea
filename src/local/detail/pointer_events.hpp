#pragma once

// Touches on the preview of a USB phone: one 32-byte touch message per call, written to the
// phone's persistent control session. The first touch starts the session (one start per phone
// at a time); later ones cost one write and no adb command. A phone that is not online in the
// tracker, or that reconnected while the touch waited, is refused.

#include "core/result.hpp"
#include "local/local_context.hpp"
#include "mirror/control_session.hpp"
#include "mirror/text_injection.hpp"

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace kavro::local {

inline constexpr std::string_view kUsbStateUnavailable = "USB状态不可用";
inline constexpr std::string_view kDeviceOffline = "设备已离线";
inline constexpr std::string_view kPointerInvalid = "指针坐标无效";
inline constexpr std::string_view kDeviceOfflineOrReconnected = "设备已离线或已重连";
inline constexpr std::uint16_t kPointerFrameLimit = 16384;

struct PointerEvent {
  std::uint8_t action = 0; // 0 down, 1 up, 2 move, 3 cancel
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
};

// Action 0 to 3, a frame of 1 to 16384 each way, the point inside it.
[[nodiscard]] bool pointer_event_valid(const PointerEvent& pointer);
// Full pressure for down and move, none for up and cancel.
[[nodiscard]] std::uint16_t pointer_pressure(std::uint8_t action);

struct PointerSettings {
  mirror::ControlSessionLimits session_limits{};
  std::chrono::nanoseconds write_deadline = std::chrono::seconds(3);
};

// `local_pointer_event`: null once the touch was written. The phone is looked up in the context's
// map and its state in the context's USB states.
boost::asio::awaitable<Status> local_pointer_event(LocalContext local, std::string device_id,
                                                   PointerEvent pointer,
                                                   PointerSettings settings = {});

} // namespace kavro::local

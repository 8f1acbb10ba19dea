#pragma once

// Control actions on the preview of a USB phone: text and clipboard paste through the phone's
// persistent control session, rotation as a one-byte control message on it, and every other
// kind as one adb `input` command.

#include "adb/input_event.hpp"
#include "core/result.hpp"
#include "local/local_context.hpp"
#include "mirror/control_session.hpp"
#include "mirror/text_injection.hpp"

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>
#include <string_view>

namespace kavro::local {

inline constexpr std::string_view kTextInputFailedPrefix = "本机文字输入失败：";
inline constexpr std::string_view kRotateFailedPrefix = "本机旋转失败：";
inline constexpr std::string_view kControlFailedPrefix = "本机控制失败：";
inline constexpr std::chrono::seconds kControlAdbTimeout{3};

struct ControlSettings {
  mirror::ControlSessionLimits session_limits{};
  std::chrono::nanoseconds write_deadline = std::chrono::seconds(3);
};

// `local_control_event`: null once the event was carried out on the phone the context's map
// holds for the id.
boost::asio::awaitable<Status> local_control_event(LocalContext local, std::string device_id,
                                                   adb::InputEvent event,
                                                   ControlSettings settings = {});

} // namespace kavro::local

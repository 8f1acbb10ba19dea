#pragma once

// The clipboard of the USB phone the operator works with, brought to the front end: one phone
// at a time is active; its persistent control session's clipboard texts become
// "device-clipboard" events, and every step is traced in the shared diagnostics log.

#include "core/json/value.hpp"
#include "core/result.hpp"
#include "local/local_context.hpp"
#include "mirror/control_session.hpp"
#include "mirror/text_injection.hpp"
#include "shell/commands/app_handle.hpp"

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kavro::local {

inline constexpr std::string_view kDeviceClipboardEventName = "device-clipboard";

struct ClipboardBridgeSettings {
  mirror::ControlSessionLimits session_limits{};
  // Where the lines go: the shared diagnostics log when empty. A refused line is ignored.
  std::function<void(const std::string& line)> diagnostics;
};

// The line of one event: milliseconds since 1970, " [NAME] ", then the fields as compact JSON
// with their keys in ascending byte order.
std::string local_clipboard_line(std::uint64_t unix_millis, std::string_view event,
                                 const json::Value& fields);

// "Running", or "Stopped" followed by the reason as a quoted, escaped string in parentheses.
std::string reader_state_text(const mirror::ReaderStatus& status);

// `set_active_local_clipboard`: stops the active bridge, then, for a device id of the context's
// map, starts the phone's bridge on its stored or a new session.
boost::asio::awaitable<Status> set_active_local_clipboard(shell::AppHandle& app, LocalContext local,
                                                          std::optional<std::string> device_id,
                                                          ClipboardBridgeSettings settings = {});

} // namespace kavro::local

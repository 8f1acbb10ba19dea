#pragma once

// A remote control event carried out without the persistent session, after that attempt failed:
// a clipboard text through a temporary server, every other event as one `input` command line
// run through the ADB server's socket.

#include "adb/input_event.hpp"
#include "core/result.hpp"
#include "mirror/detail/temporary_clipboard.hpp"
#include "mirror/placement.hpp"
#include "shell/host_events.hpp"

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <string>

namespace kavro::mirror {

inline constexpr std::chrono::seconds kDirectShellTimeout{8};

struct ControlFallbackOptions {
  TemporaryClipboardLimits clipboard_limits;
  std::chrono::nanoseconds direct_shell_timeout = kDirectShellTimeout;
};

// Records CONTROL_ADB_FALLBACK to `log` first, in every case; a clipboard text's temporary server
// is placed under `push_locks`. Success, or the error's text.
boost::asio::awaitable<Status>
execute_control_via_adb_fallback(ScrcpyServerPushLocks& push_locks, shell::HostEventLog log,
                                 adb::AdbTool adb, std::filesystem::path server_path,
                                 std::string serial, adb::InputEvent event,
                                 std::string scrcpy_error, std::string device_id,
                                 std::int64_t event_id, ControlFallbackOptions options = {});

} // namespace kavro::mirror

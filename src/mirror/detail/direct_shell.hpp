#pragma once

// One command line run on a phone by speaking the ADB server's socket protocol directly, without
// an adb process, under the broker's permits. With a phone that speaks the shell protocol v2 the
// command's exit status is read too, so a failing command is reported as the failure it is.

#include "adb/adb_error.hpp"
#include "adb/runner.hpp"

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace kavro::mirror {

inline constexpr std::string_view kInvalidDirectShellCommand = "invalid direct shell command";
inline constexpr std::size_t kMaxDirectShellCommandBytes = 32768;
inline constexpr std::string_view kShellV2Feature = "shell_v2";

// The command line's limits: 1 to 32768 bytes without NUL, carriage return or line feed.
[[nodiscard]] bool is_direct_shell_command(std::string_view command_line);

// The features the server reports for the phone ("shell_v2", "cmd", ...).
boost::asio::awaitable<adb::AdbResult<std::string>>
query_device_features(std::uint16_t server_port, std::string_view serial,
                      std::chrono::nanoseconds timeout);

// Only the client's time limit is used (for connecting, each request, and reading the output).
// The output is discarded; a non-zero exit status under the v2 protocol fails with the trimmed
// standard error.
boost::asio::awaitable<adb::AdbResult<void>>
run_direct_shell_command(adb::AdbClient client, std::string serial, std::string command_line);

} // namespace kavro::mirror

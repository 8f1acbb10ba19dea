#pragma once

// The operator's own adb shell command on a local phone, and the foreground window or activity.

#include "core/result.hpp"
#include "device/device_adb.hpp"

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::toolbox {

inline constexpr std::string_view kInvalidAdbArguments = "ADB命令参数无效";
inline constexpr std::string_view kShellOnly =
    "为保护其他设备，工具箱ADB命令仅允许执行当前设备的 shell 子命令";
inline constexpr std::string_view kActivityQueryFailed = "无法查询当前Activity";
inline constexpr std::string_view kActivityUnavailable = "当前APP / Activity不可用";

// 1 to 32 arguments of 1 to 1024 bytes without NUL, CR or LF, the first exactly "shell": the
// standard output, untrimmed, or the adb error's text.
boost::asio::awaitable<Result<std::string>>
run_local_adb_command(device::LocalDevices devices, std::string device_id,
                      std::vector<std::string> args, device::DeviceAdbLimits limits = {});

// The first focus line of the window dump, else the first resumed-activity line of the
// activity dump, trimmed.
boost::asio::awaitable<Result<std::string>>
query_local_current_activity(device::LocalDevices devices, std::string device_id,
                             device::DeviceAdbLimits limits = {});

// The first line of `output` that holds either marker, trimmed; none without one.
std::optional<std::string> first_line_with(std::string_view output, std::string_view first,
                                           std::string_view second);

} // namespace kavro::toolbox

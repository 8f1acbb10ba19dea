#pragma once

// Reboot and power-off of a local phone, and the restart of the program's private ADB server.

#include "adb/private_adb.hpp"
#include "adb/supervision.hpp"
#include "core/result.hpp"
#include "device/device_adb.hpp"

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

namespace kavro::toolbox {

inline constexpr std::string_view kUnsupportedPowerAction = "不支持的电源操作";
inline constexpr std::string_view kRebootSent = "已向当前设备发送重启命令";
inline constexpr std::string_view kPowerOffSent = "已向当前设备发送关机命令";
inline constexpr std::string_view kRebootFailed = "重启手机失败";
inline constexpr std::string_view kPowerOffFailed = "关机失败（当前设备/ROM可能不支持）";
inline constexpr std::string_view kAdbServerRestarted = "本机ADB服务已重新启动";

// "reboot" (adb reboot) or "poweroff" (adb shell reboot -p), compared exactly, after the guard
// and the adb handle.
boost::asio::awaitable<Result<std::string>>
local_device_power_action(device::LocalDevices devices, std::string device_id, std::string action,
                          device::DeviceAdbLimits limits = {});

// Stops the server `adb` holds (only that one), then makes sure one answers again.
boost::asio::awaitable<Result<std::string>> restart_local_adb_server(adb::PrivateAdb& adb);
boost::asio::awaitable<Result<std::string>>
restart_local_adb_server(const adb::PackagedAdbEndpoint& endpoint, adb::PrivateAdbLock& lock,
                         adb::SupervisionOptions options);

} // namespace kavro::toolbox

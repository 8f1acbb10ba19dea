#pragma once

// The apps the user installed on a local phone: list, force-stop, uninstall, launch. Package
// names admit no shell meaning, so they reach adb as plain arguments.

#include "core/result.hpp"
#include "device/device_adb.hpp"

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::toolbox {

inline constexpr std::string_view kInvalidPackage = "应用包名无效";
inline constexpr std::string_view kUnsupportedAppAction = "不支持的应用管理操作";
inline constexpr std::string_view kListAppsFailed = "查询设备应用失败";
inline constexpr std::string_view kForceStopFailed = "停止应用失败";
inline constexpr std::string_view kUninstallFailed = "卸载应用失败";
inline constexpr std::string_view kUninstallNotDone = "卸载应用未成功: ";
inline constexpr std::string_view kLaunchFailed = "启动应用失败";
inline constexpr std::string_view kCannotLaunch = "该应用无法直接启动";
inline constexpr std::string_view kLaunchUnconfirmed = "应用启动结果无法确认: ";
inline constexpr std::string_view kNoReply = "无返回";

// 1 to 255 bytes of ASCII letters, digits, '_' and '.', with a '.' and no "..".
bool is_valid_package_name(std::string_view name);

// The valid names of "package:NAME" lines, sorted by bytes, without duplicates.
std::vector<std::string> parse_package_list(std::string_view output);

boost::asio::awaitable<Result<std::vector<std::string>>>
list_local_device_apps(device::LocalDevices devices, std::string device_id,
                       device::DeviceAdbLimits limits = {});
boost::asio::awaitable<Result<std::string>>
manage_local_device_app(device::LocalDevices devices, std::string device_id, std::string package,
                        std::string action, device::DeviceAdbLimits limits = {});
boost::asio::awaitable<Result<std::string>>
launch_local_device_app(device::LocalDevices devices, std::string device_id, std::string package,
                        device::DeviceAdbLimits limits = {});

// What monkey's output says of one injected launcher event.
Result<void> read_launch_output(std::string_view output);

} // namespace kavro::toolbox

#pragma once

// Installing an APK file of this PC on a local phone for the phone's current Android user. The
// outcome is read from the phone's package lists before and after, not from adb's report, and
// a package counts as installed only with a launcher entry for that user.

#include "core/result.hpp"
#include "device/device_adb.hpp"

#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace kavro::toolbox {

inline constexpr std::uint64_t kMaxApkBytes = 1'073'741'824;

inline constexpr std::string_view kApkMissing = "APK文件不存在或路径无效";
inline constexpr std::string_view kApkUnreadable = "无法读取APK文件";
inline constexpr std::string_view kApkNotFile = "请选择本机APK文件";
inline constexpr std::string_view kApkSize = "APK为空或超过1 GB";
inline constexpr std::string_view kApkExtension = "请选择APK安装包";
inline constexpr std::string_view kApkDeviceGone = "设备已断开或USB调试不可用";
inline constexpr std::string_view kApkDeviceNotReady = "设备已断开或尚未允许USB调试";
inline constexpr std::string_view kApkNoUser = "无法读取Android当前用户";
inline constexpr std::string_view kApkListBefore = "无法读取当前用户的应用列表";
inline constexpr std::string_view kApkPathNotText = "APK路径无法编码";
inline constexpr std::string_view kApkInstallFailed =
    "ADB安装失败，请确认APK有效且设备存储空间充足";
inline constexpr std::string_view kApkListAfter = "APK已发送，但无法验证当前用户的安装结果";
inline constexpr std::string_view kApkNothingChanged =
    "ADB返回成功，但无法确认APK安装到了当前Android用户";
inline constexpr std::string_view kApkManyChanged =
    "安装期间设备应用列表发生变化，无法安全确认目标APK";
inline constexpr std::string_view kApkNoLauncher = "APK已安装，但当前用户下未发现可启动入口";

bool has_apk_extension(const std::filesystem::path& path);
Result<std::uint32_t> parse_current_user(std::string_view output);
// Package name to APK path from `pm list packages -f` output; a later line wins.
std::map<std::string, std::string> parse_package_paths(std::string_view output);
std::array<std::string, 5> build_install_args(std::uint32_t user, const std::string& apk_path);
Result<std::string> identify_installed_package(std::string_view before, std::string_view after);
bool resolve_output_names_package(std::string_view output, std::string_view package);

boost::asio::awaitable<Result<std::string>>
install_apk_to_device(device::LocalDevices devices, std::string device_id,
                      std::filesystem::path apk_path, device::DeviceAdbLimits limits = {});

} // namespace kavro::toolbox

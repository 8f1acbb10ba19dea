#pragma once

// Moving a local USB phone over to adb on the LAN: tcpip 5555, connect, verify that the wireless
// side is online and is the same phone, then re-map the device id to the wireless serial and save
// the map. Nothing changes in the map before the wireless side is verified.

#include "core/result.hpp"
#include "device/device_adb.hpp"

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace kavro::toolbox {

inline constexpr std::string_view kAlreadyWireless = "当前设备已经通过无线ADB连接，无需重复转换";
inline constexpr std::string_view kUsbAdbUnavailable = "USB ADB不可用";
inline constexpr std::string_view kUsbNotReady = "USB设备未处于可用ADB状态";
inline constexpr std::string_view kRoutesUnreadable = "无法读取设备局域网IP";
inline constexpr std::string_view kNoLanAddress = "设备未连接可用的局域网WiFi";
inline constexpr std::string_view kTcpipFailed = "启用无线ADB失败，USB连接保持不变";
inline constexpr std::string_view kConnectFailed = "连接无线ADB失败，USB连接仍可继续使用";
inline constexpr std::string_view kWirelessCheckFailed = "无线ADB验证失败，USB连接仍可继续使用";
inline constexpr std::string_view kWirelessNotReady =
    "无线ADB未进入device状态，USB连接仍可继续使用";
inline constexpr std::string_view kIdentityMismatch = "无线端身份验证不一致，拒绝切换设备映射";

inline constexpr std::string_view kWirelessPort = "5555";

// The route's source address when it is a dotted IPv4 address; none otherwise.
std::optional<std::string> lan_address_of(std::string_view routes);

boost::asio::awaitable<Result<std::string>>
convert_local_usb_to_wireless(device::LocalDevices devices, std::string device_id,
                              device::DeviceAdbLimits limits = {});

} // namespace kavro::toolbox

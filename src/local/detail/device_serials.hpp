#pragma once

// How each local command maps a device id to its adb serial: exactly, through the local device
// map, each command answering a broken map and an unknown id with its own text.

#include "core/result.hpp"
#include "device/local_devices.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace kavro::local {

inline constexpr std::string_view kNotThisUsbAccount = "该设备不属于当前 USB 主账号";
inline constexpr std::string_view kNoUsbDataConnection = "该设备当前没有可用的 USB 数据连接";
inline constexpr std::string_view kMapUnavailableShort = "本机映射不可用";

// The serial the map of `devices` holds for `device_id`; `broken_map` or `unknown` as the error
// otherwise.
Result<std::string> serial_for_device(const device::LocalDevices& devices,
                                      std::string_view device_id, std::string_view broken_map,
                                      std::string_view unknown);

// The same with none for an unknown id.
Result<std::optional<std::string>> mapped_serial(const device::LocalDevices& devices,
                                                 std::string_view device_id,
                                                 std::string_view broken_map);

} // namespace kavro::local

#pragma once

// Which phones the toolbox may touch: the device ids of the given local device map, turned into adb
// serials; every other id is refused before any adb work. Also the guard on phone paths that the
// file commands pass to the phone's shell, and the two plain commands over the map.

#include "core/json/record.hpp"
#include "core/result.hpp"
#include "device/local_devices.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace kavro::device {

inline constexpr std::string_view kNotLocalDevice = "该功能仅支持当前本机USB设备";
inline constexpr std::string_view kNotConnectedUsbPhone = "该设备不是本机当前连接的USB手机";
inline constexpr std::string_view kInvalidUsbSerial = "USB 设备标识无效";

// The serial the map holds for `device_id` (exact, untrimmed), "该功能仅支持当前本机USB设备" for
// any other id, or the map's broken-lock text.
Result<std::string> require_local_device(const LocalDevices& devices, std::string_view device_id);

// The look-up of the APK install and the media push: "该设备不是本机当前连接的USB手机" for an id
// not mapped, "USB 设备标识无效" for a mapped serial outside 1 to 256 bytes.
Result<std::string> local_usb_serial(const LocalDevices& devices, std::string_view device_id);

// A path on the phone's shared storage that may reach its shell in single quotes: 7 to 1024
// bytes, beginning with "/sdcard", no ".." component, none of NUL, CR, LF, " $ & ' ; ` |.
bool is_safe_device_path(std::string_view path);

struct EligibleDevice {
  std::string deviceId;
  std::string displayName;

  static constexpr auto json_record =
      json::record("struct EligibleDevice", json::field("deviceId", &EligibleDevice::deviceId),
                   json::field("displayName", &EligibleDevice::displayName));
};

struct LocalAdbStatus {
  std::string serial;
  bool wireless = false;

  static constexpr auto json_record =
      json::record("struct LocalAdbStatus", json::field("serial", &LocalAdbStatus::serial),
                   json::field("wireless", &LocalAdbStatus::wireless));
};

// The mapped phones that the current device registry sees online ("device"), named by model
// (serial when the model is blank), sorted by name.
Result<std::vector<EligibleDevice>> ai_eligible_devices(const LocalDevices& devices);

// The phone's serial and whether it is a host-and-port (Wi-Fi) serial.
Result<LocalAdbStatus> local_device_adb_status(const LocalDevices& devices,
                                               const std::string& device_id);

} // namespace kavro::device

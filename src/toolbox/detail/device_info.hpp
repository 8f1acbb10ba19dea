#pragma once

// A one-shot summary of a local phone: brand, model, Android version, serial and adb state,
// screen, battery and network. Only the guard, the adb handle and the state query can fail it;
// every other item is best effort and null when its query fails.

#include "core/json/record.hpp"
#include "core/result.hpp"
#include "device/device_adb.hpp"

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kavro::toolbox {

// Declared in ascending byte order of the keys, the order the front end receives.
struct DeviceInfo {
  std::string adbState;
  std::optional<std::string> androidVersion;
  std::optional<std::string> battery;
  std::optional<std::string> brand;
  std::optional<std::uint32_t> height;
  std::optional<std::string> ip;
  std::optional<std::string> model;
  std::optional<std::string> networkInterface;
  std::string networkType;
  std::optional<std::string> resolution;
  std::string serial;
  std::optional<std::uint32_t> width;

  static constexpr auto json_record = json::record(
      "struct DeviceInfo", json::field("adbState", &DeviceInfo::adbState),
      json::field("androidVersion", &DeviceInfo::androidVersion),
      json::field("battery", &DeviceInfo::battery), json::field("brand", &DeviceInfo::brand),
      json::field("height", &DeviceInfo::height), json::field("ip", &DeviceInfo::ip),
      json::field("model", &DeviceInfo::model),
      json::field("networkInterface", &DeviceInfo::networkInterface),
      json::field("networkType", &DeviceInfo::networkType),
      json::field("resolution", &DeviceInfo::resolution),
      json::field("serial", &DeviceInfo::serial), json::field("width", &DeviceInfo::width));
};

std::optional<std::string> parse_default_route_interface(std::string_view routes);
std::optional<std::string> parse_interface_ipv4(std::string_view addresses,
                                                std::string_view interface_name);
std::optional<std::string> parse_route_source_address(std::string_view routes);
std::string_view network_type_name(std::string_view interface_name);
// The value of the first "level:" line of the battery dump, trimmed.
std::optional<std::string> parse_battery_level(std::string_view dump);

boost::asio::awaitable<Result<DeviceInfo>>
query_local_device_info(device::LocalDevices devices, std::string device_id,
                        device::DeviceAdbLimits limits = {});

} // namespace kavro::toolbox

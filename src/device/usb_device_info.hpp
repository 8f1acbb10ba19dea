#pragma once

// One USB phone as the ADB server lists it, with the properties a probe reads from it. The
// claim body is built from it; discovery and the status scans fill it.

#include "core/json/record.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace kavro::device {

struct UsbDeviceInfo {
  std::string serial;
  // The adb state word: "device" for an online, authorised phone.
  std::string state;
  std::optional<std::string> transport_id;
  std::optional<std::string> usb_path;
  std::optional<std::string> manufacturer;
  std::optional<std::string> model;
  std::optional<std::string> android_version;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<std::uint32_t> dpi;
  std::optional<std::uint8_t> orientation;

  friend bool operator==(const UsbDeviceInfo&, const UsbDeviceInfo&) = default;

  static constexpr auto json_record = json::record(
      "struct UsbDeviceInfo", json::field("serial", &UsbDeviceInfo::serial),
      json::field("state", &UsbDeviceInfo::state),
      json::field("transport_id", &UsbDeviceInfo::transport_id),
      json::field("usb_path", &UsbDeviceInfo::usb_path),
      json::field("manufacturer", &UsbDeviceInfo::manufacturer),
      json::field("model", &UsbDeviceInfo::model),
      json::field("android_version", &UsbDeviceInfo::android_version),
      json::field("width", &UsbDeviceInfo::width), json::field("height", &UsbDeviceInfo::height),
      json::field("dpi", &UsbDeviceInfo::dpi),
      json::field("orientation", &UsbDeviceInfo::orientation));
};

} // namespace kavro::device

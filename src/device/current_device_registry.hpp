#pragma once

// The USB phones that the latest discoveries found, one record per adb serial. USB discovery
// writes it; the device toolbox reads it to offer the phones that are both mapped and online.
// Readers take the lock, copy what they need and let go at once.

#include "core/poisonable_mutex.hpp"
#include "core/result.hpp"
#include "device/usb_device_info.hpp"

#include <map>
#include <string>
#include <string_view>

namespace kavro::device {

inline constexpr std::string_view kCurrentDeviceRegistryUnavailable = "当前设备注册表不可用";

class CurrentDeviceRegistry {
public:
  using Entries = std::map<std::string, UsbDeviceInfo>;
  using Guard = Poisonable<Entries>::Guard;

  // The lock; "当前设备注册表不可用" once a holder failed while holding it.
  [[nodiscard]] Result<Guard> lock();

private:
  Poisonable<Entries> entries_;
};

} // namespace kavro::device

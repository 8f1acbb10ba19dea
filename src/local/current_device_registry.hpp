#pragma once

// The USB phones that the latest discoveries found, one record per adb serial. USB discovery
// writes it; the device toolbox reads it to offer the phones that are both mapped and online.
// Readers take the lock, copy what they need and let go at once.

#include "adb/runner.hpp"
#include "cloud/usb_device_info.hpp"
#include "core/poisonable_mutex.hpp"
#include "core/result.hpp"

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::local {

inline constexpr std::string_view kCurrentDeviceRegistryUnavailable = "当前设备注册表不可用";
// The same broken lock as discovery reports it.
inline constexpr std::string_view kUsbDeviceRegistryUnavailable = "USB 设备注册表不可用";
inline constexpr std::size_t kStateProbesInFlight = 32;

using cloud::UsbDeviceInfo;

class CurrentDeviceRegistry {
public:
  using Entries = std::map<std::string, UsbDeviceInfo>;
  using Guard = Poisonable<Entries>::Guard;

  // The lock; "当前设备注册表不可用" once a holder failed while holding it.
  [[nodiscard]] Result<Guard> lock();

private:
  Poisonable<Entries> entries_;
};

// The process's registry, created empty on first use.
CurrentDeviceRegistry& current_device_registry();

// Whether adb answers "get-state" for the phone with "device"; a failure counts as not online.
boost::asio::awaitable<bool> device_state_probe(adb::AdbClient client, std::string serial);

// Writes one discovery's records and gives the whole registry sorted by serial. A phone online
// before and now whose transport id changed was plugged in again: its streaming and local
// control session are released once. An online phone no discovery listed this time stays only
// while "get-state" still says "device". An entry in another state that is no longer listed is
// dropped, so a phone that left is no longer reported. The lock is never held across adb work.
boost::asio::awaitable<Result<std::vector<UsbDeviceInfo>>>
refresh_current_device_registry(std::vector<UsbDeviceInfo> records, adb::AdbClient client,
                                CurrentDeviceRegistry& registry = current_device_registry());

} // namespace kavro::local

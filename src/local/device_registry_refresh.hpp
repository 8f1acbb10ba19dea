#pragma once

// The refresh of the current device registry after a discovery, which releases the local
// sessions of a phone that was plugged in again.

#include "adb/runner.hpp"
#include "core/result.hpp"
#include "local/local_context.hpp"

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::local {

// The same broken lock as discovery reports it.
inline constexpr std::string_view kUsbDeviceRegistryUnavailable = "USB 设备注册表不可用";
inline constexpr std::size_t kStateProbesInFlight = 32;

// Whether adb answers "get-state" for the phone with "device"; a failure counts as not online.
boost::asio::awaitable<bool> device_state_probe(adb::AdbClient client, std::string serial);

// Writes one discovery's records and gives the whole registry sorted by serial. A phone online
// before and now whose transport id changed was plugged in again: its streaming and local
// control session are released once. An online phone no discovery listed this time stays only
// while "get-state" still says "device". An entry in another state that is no longer listed is
// dropped, so a phone that left is no longer reported. The registry is the context's; its lock is
// never held across adb work.
boost::asio::awaitable<Result<std::vector<device::UsbDeviceInfo>>>
refresh_current_device_registry(LocalContext local, std::vector<device::UsbDeviceInfo> records,
                                adb::AdbClient client);

} // namespace kavro::local

#pragma once

// The full host status scan: one device list through the packaged adb, then a probe of every
// online phone for its maker, model, Android version, screen size, density and orientation.
// Failures of the ADB side are reported inside the status, never as a failure of the scan.

#include "adb/device_list.hpp"
#include "adb/runner.hpp"
#include "local/host_status.hpp"

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace kavro::local {

inline constexpr std::size_t kProbesInFlight = 12;
inline constexpr std::chrono::seconds kScanAdbTimeout{8};

// The output of `adb shell <words...>` for the phone, or none on any adb failure.
boost::asio::awaitable<std::optional<std::string>>
adb_shell_text(adb::AdbClient client, std::string serial, std::vector<std::string> words);

// `getprop NAME`, trimmed; none when empty or failed.
boost::asio::awaitable<std::optional<std::string>>
adb_getprop(adb::AdbClient client, std::string serial, std::string name);

// The listed fields, and for a phone in state "device" the six probes one after the other (each
// runs whatever the others gave). No adb command runs for a phone in another state.
boost::asio::awaitable<UsbDeviceInfo> probe_usb_device(adb::AdbClient client,
                                                       adb::AdbDeviceEntry entry,
                                                       std::optional<std::string> transport_id);

// The phones in the order their probes finished, at most 12 probes at once. Fails only when the
// host configuration cannot be read.
boost::asio::awaitable<Result<LocalHostStatus>> scan_local_host_status();

} // namespace kavro::local

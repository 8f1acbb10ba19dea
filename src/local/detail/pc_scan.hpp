#pragma once

// The full status scan of this PC: one device list through the packaged adb, then a probe of every
// online phone for its maker, model, Android version, screen size, density and orientation.
// Failures of the ADB side are reported inside the status, never as a failure of the scan.

#include "adb/device_list.hpp"
#include "adb/runner.hpp"
#include "local/detail/pc_status.hpp"
#include "local/local_context.hpp"

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace kavro::local {

inline constexpr std::size_t kProbesInFlight = 12;
inline constexpr std::chrono::seconds kScanAdbTimeout{8};

// The phones in the order their probes finished, at most 12 probes at once, listed and probed with
// the context's adb through its private adb. Fails only when the host configuration cannot be
// read.
boost::asio::awaitable<Result<LocalHostStatus>> scan_pc_status(LocalContext local);

} // namespace kavro::local

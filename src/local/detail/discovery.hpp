#pragma once

// USB discovery: the quick way of finding the phones of this PC. An ADB server is made to answer,
// the private (5038) and the system (5037) server are listed, each phone is given to the server
// that carries it, `logs/usb-discovery.json` records the choice and the current device registry
// is refreshed; its content is the answer. No phone property is read.

#include "local/detail/pc_status.hpp"
#include "local/device_registry_refresh.hpp"

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string_view>
#include <vector>

namespace kavro::local {

inline constexpr std::string_view kNoAdbTransport = "没有可用的ADB传输，请重新插入设备";
inline constexpr std::string_view kDiscoveryReportFile = "logs/usb-discovery.json";
inline constexpr std::chrono::seconds kDiscoveryAdbTimeout{8};

// The registry is the context's; a reconnected phone's streaming is released on the context's host
// context.
boost::asio::awaitable<Result<LocalHostStatus>> discover_usb_devices(LocalContext local);

} // namespace kavro::local

#pragma once

// Device lists of an ADB server: "adb devices -l" against one named server, and the one parser of
// such lists in the program.

#include "adb/adb_error.hpp"
#include "adb/broker.hpp"
#include "adb/packaged_endpoint.hpp"
#include "adb/runner.hpp"

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::adb {

enum class AdbDeviceState {
  Device,
  Offline,
  Unauthorized,
  Recovery,
  Bootloader,
  Sideload,
  Disconnected, // never produced by the parser
};

// The variant's name: "Device", "Offline", ...
[[nodiscard]] std::string_view adb_device_state_name(AdbDeviceState state);

struct AdbDeviceEntry {
  std::string serial;
  std::optional<std::string> usb_path; // what follows "usb:" in the line's first such word
  AdbDeviceState state = AdbDeviceState::Disconnected;

  friend bool operator==(const AdbDeviceEntry&, const AdbDeviceEntry&) = default;
};

// `adb devices -l` against the server on `port` (5038 or 5037), holding one global broker permit
// and none of any phone. Only the client's time limit is used: the executable is the endpoint's.
boost::asio::awaitable<AdbResult<std::string>> list_adb_devices(AdbClient client,
                                                                std::uint16_t port);
boost::asio::awaitable<AdbResult<std::string>>
list_adb_devices(AdbCommandBroker& broker, Result<const PackagedAdbEndpoint*> endpoint,
                 AdbClient client, std::uint16_t port);

// The device lines after the first line (adb's header): serial, one of the six state words
// exactly, and the optional "usb:" word; other lines are skipped. Never fails.
std::vector<AdbDeviceEntry> parse_adb_devices_output(std::string_view text);

} // namespace kavro::adb

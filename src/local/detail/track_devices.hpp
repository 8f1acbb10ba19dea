#pragma once

// adb's track-devices stream and what the tracker makes of it: messages of a 4-digit hex length
// and a device list, each the complete list; the phones whose state or transport changed between
// two lists, in ascending byte order of serial.

#include "core/json/record.hpp"
#include "core/result.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::local {

inline constexpr std::size_t kTrackMessageLimit = 4194304;
inline constexpr std::string_view kDisconnectedState = "disconnected";

// Takes one whole message off the front of `buffer`: its payload decoded as UTF-8 (invalid
// sequences replaced), or none while the buffer holds less than a message. A length that is not
// 4 hexadecimal digits, or above 4194304, is an error: the stream cannot be read further.
Result<std::optional<std::string>> take_track_message(std::string& buffer);

struct TrackedDevice {
  std::string state;
  std::optional<std::string> transport_id;
  friend bool operator==(const TrackedDevice&, const TrackedDevice&) = default;
};

using TrackedDevices = std::map<std::string, TrackedDevice>;

// The phones of one message: rows with one of the six states (others count as absent), the
// transport id from the same text; a serial listed twice keeps its last row.
TrackedDevices tracked_devices_from_message(std::string_view payload);

struct TrackedChange {
  std::string serial;
  TrackedDevice now; // "disconnected" without transport id for a phone that left
  friend bool operator==(const TrackedChange&, const TrackedChange&) = default;
};

// Every serial of either list whose state or transport id differs, in ascending byte order.
std::vector<TrackedChange> tracked_device_changes(const TrackedDevices& before,
                                                  const TrackedDevices& after);

// The payload of "usb-device-session".
struct UsbDeviceSessionEvent {
  std::string serial;
  std::optional<std::string> device_id;
  std::string state;
  std::optional<std::string> transport_id;
  std::uint64_t generation = 0;

  friend bool operator==(const UsbDeviceSessionEvent&, const UsbDeviceSessionEvent&) = default;

  static constexpr auto json_record = json::record(
      "struct UsbDeviceSessionEvent", json::field("serial", &UsbDeviceSessionEvent::serial),
      json::field("device_id", &UsbDeviceSessionEvent::device_id),
      json::field("state", &UsbDeviceSessionEvent::state),
      json::field("transport_id", &UsbDeviceSessionEvent::transport_id),
      json::field("generation", &UsbDeviceSessionEvent::generation));
};

} // namespace kavro::local

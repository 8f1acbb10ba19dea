#pragma once

// The host status record the front end reads (`LocalHostStatus`), the phone records in it, and
// the readers of adb's device-list and shell output that fill them.

#include "adb/device_list.hpp"
#include "cloud/usb_device_info.hpp"
#include "core/json/record.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::local {

using cloud::UsbDeviceInfo;

inline constexpr std::string_view kOnlineState = "device";

struct LocalHostStatus {
  bool configured = false;
  std::vector<UsbDeviceInfo> devices;
  // Left out of the front-end JSON when absent (`local_host_status_to_json`).
  std::optional<std::string> scan_error;

  friend bool operator==(const LocalHostStatus&, const LocalHostStatus&) = default;

  static constexpr auto json_record = json::record(
      "struct LocalHostStatus", json::field("configured", &LocalHostStatus::configured),
      json::field("devices", &LocalHostStatus::devices),
      json::optional_field("scan_error", &LocalHostStatus::scan_error));
};

// Compact, keys in declaration order, every phone with all eleven keys.
std::string local_host_status_to_json(const LocalHostStatus& status);

// The state word as the records carry it: "device", "offline", ...
std::string device_state_text(adb::AdbDeviceState state);

// The list fields of a phone's record; the probed fields stay absent.
UsbDeviceInfo listed_device_info(const adb::AdbDeviceEntry& entry,
                                 std::optional<std::string> transport_id);

// Serial to the text after "transport_id:" of the line's first such word, a later line of a
// serial replacing an earlier one. The header line ("List ...") and the server's "*" notices are
// skipped.
std::map<std::string, std::string> parse_transport_ids(std::string_view devices_output);

// `wm density`: the last white-space separated word of the whole output, as an unsigned 32-bit
// decimal ("Physical density: 440\nOverride density: 400" gives 400).
std::optional<std::uint32_t> parse_wm_density(std::string_view output);

// `dumpsys input`: the first line holding "SurfaceOrientation", the text between its first colon
// and the next one (or the line's end), trimmed, as an unsigned 8-bit decimal.
std::optional<std::uint8_t> parse_surface_orientation(std::string_view output);

// Keeps, in order, the phones whose state is exactly "device".
void retain_online_devices(std::vector<UsbDeviceInfo>& phones);

// Claims in flight for `online` phones: 12 up to 20, 20 up to 64, 32 beyond.
std::size_t claim_concurrency(std::size_t online);

} // namespace kavro::local

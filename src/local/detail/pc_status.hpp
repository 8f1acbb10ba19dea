#pragma once

// The status of this PC that the front end reads (`LocalHostStatus`), with the phone records in
// it, and the readers of adb's device list that fill them.

#include "adb/device_list.hpp"
#include "core/json/record.hpp"
#include "device/phone_probes.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::local {

struct LocalHostStatus {
  bool configured = false;
  std::vector<device::UsbDeviceInfo> devices;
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

// Serial to the text after "transport_id:" of the line's first such word, a later line of a
// serial replacing an earlier one. The header line ("List ...") and the server's "*" notices are
// skipped.
std::map<std::string, std::string> parse_transport_ids(std::string_view devices_output);

// Keeps, in order, the phones whose state is exactly "device".
void retain_online_devices(std::vector<device::UsbDeviceInfo>& phones);

// Claims in flight for `online` phones: 12 up to 20, 20 up to 64, 32 beyond.
std::size_t claim_concurrency(std::size_t online);

} // namespace kavro::local

#pragma once

// Claiming the online USB phones of this PC at the cloud service: one signed request per phone,
// up to three attempts, the device id the service gives recorded in the local device map.

#include "cloud/cloud_client.hpp"
#include "core/async/time.hpp"
#include "core/json/record.hpp"
#include "core/result.hpp"
#include "device/local_device_map.hpp"
#include "device/usb_device_info.hpp"

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::cloud {

inline constexpr std::string_view kClaimPath = "/api/v1/devices/claim-local";
inline constexpr std::string_view kClaimFailedPrefix = "认领 USB 手机失败（已重试 3 次）：";
inline constexpr std::string_view kClaimReplyInvalidPrefix = "认领 USB 手机响应无效: ";
inline constexpr std::string_view kClaimReplyMismatch = "认领 USB 手机响应不匹配";
inline constexpr std::string_view kHostCredentialHeader = "x-corvantis-host";
inline constexpr int kClaimAttempts = 3;

struct ClaimLocalResponse {
  std::string device_id;
  std::string adb_serial;

  static constexpr auto json_record = json::record(
      "struct ClaimLocalResponse", json::field("device_id", &ClaimLocalResponse::device_id),
      json::field("adb_serial", &ClaimLocalResponse::adb_serial));
};

// The compact claim body, keys in byte order, absent values null; state and transport id are
// not sent.
std::string claim_body(const device::UsbDeviceInfo& phone);

struct ClaimSettings {
  std::chrono::milliseconds retry_pause{350};
  const async::TimeSource* time = &async::steady_time();
};

// Claims every phone with at most `concurrency` claims in flight (0 counts as 1), all inside the
// calling task, recording each id the service gives in `map`; the number of phones, or the first
// failure in finishing order. Claims that succeeded keep their effects. The map is not saved here.
boost::asio::awaitable<Result<std::size_t>>
claim_usb_devices_with_retry(url::Url claim_url, std::vector<device::UsbDeviceInfo> phones,
                             CloudClient& client, std::string access_token,
                             std::string host_credential, std::size_t concurrency,
                             device::LocalDeviceMap& map, ClaimSettings settings = {});

} // namespace kavro::cloud

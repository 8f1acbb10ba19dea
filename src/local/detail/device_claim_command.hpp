#pragma once

// The claim command: every online USB phone of this PC is claimed for the registered host at the
// cloud service, the local device map saved, the online phones reported, and one delayed
// follow-up claim scheduled that claims the phones that came online meanwhile.

#include "cloud/cloud_client.hpp"
#include "core/result.hpp"
#include "core/url/url.hpp"
#include "device/usb_device_info.hpp"
#include "local/local_context.hpp"

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::local {

inline constexpr std::string_view kAccessTokenInvalid = "登录令牌无效";
inline constexpr std::string_view kHostNotConfigured = "本机尚未配置 USB 采集主机";
inline constexpr std::string_view kSyncFailedPrefix = "同步 USB 在线状态失败: ";
inline constexpr std::string_view kSyncStatusPrefix = "同步 USB 在线状态失败（HTTP ";
inline constexpr std::string_view kSyncStatusSuffix = "）";
inline constexpr std::string_view kSyncPath = "/api/v1/devices/sync-local";
inline constexpr std::size_t kAccessTokenMinimum = 40;
inline constexpr std::size_t kFollowUpConcurrency = 4;

struct ClaimCommandSettings {
  std::chrono::milliseconds pass_pause{300};
  std::chrono::milliseconds follow_up_wait{45000};
  std::chrono::milliseconds large_follow_up_wait{300000};
  cloud::CloudClientSettings client{};
  // The cloud service the address must name; the runtime profile's when none.
  std::optional<std::string> own_server;
};

// At least 40 bytes, and no control character (one would split the request's header lines).
[[nodiscard]] bool access_token_acceptable(std::string_view token);

// Four discoveries 300 ms apart, merged by serial (the last pass wins), sorted by serial.
boost::asio::awaitable<Result<std::vector<device::UsbDeviceInfo>>>
discover_usb_devices_in_passes(LocalContext local, std::chrono::milliseconds pause);

// `claim_local_devices`: the number of online phones claimed, recorded in the context's map.
boost::asio::awaitable<Result<std::size_t>> claim_local_devices(LocalContext local,
                                                                std::string server_url,
                                                                std::string access_token,
                                                                ClaimCommandSettings settings = {});

// Starts the follow-up unless one is pending or running.
void start_delayed_device_claim(LocalContext local, url::Url claim_url, std::string access_token,
                                std::string host_credential,
                                std::shared_ptr<cloud::CloudClient> client, std::size_t online,
                                ClaimCommandSettings settings);

// The follow-up: a wait by the number of phones claimed, a full scan, a claim of every online
// phone four at a time; nothing is reported. Clears the flag at its end.
boost::asio::awaitable<void>
run_delayed_device_claim(LocalContext local, url::Url claim_url, std::string access_token,
                         std::string host_credential, std::shared_ptr<cloud::CloudClient> client,
                         std::size_t online, ClaimCommandSettings settings);

} // namespace kavro::local

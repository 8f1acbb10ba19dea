/*
 * Claims the USB phones found online for the configured host and then tells the cloud service
 * which serials are online. claim_local_devices checks the token, the address and the host
 * configuration before it looks for phones, then goes strictly in order: discover, claim, save the
 * map, sync, schedule the follow-up. The first failure ends it and becomes its answer. The HTTP
 * client is shared with the detached follow-up, which runs on after the command has answered. A
 * flag in the local context keeps a second follow-up from starting while one is outstanding.
 */
#include "local/detail/device_claim_command.hpp"

#include "cloud/device_claim.hpp"
#include "cloud/host_config.hpp"
#include "cloud/server_url.hpp"
#include "core/async/task.hpp"
#include "core/async/time.hpp"
#include "core/json/writer.hpp"
#include "device/local_devices.hpp"
#include "local/detail/discovery.hpp"
#include "local/detail/pc_scan.hpp"
#include "local/detail/pc_status.hpp"

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <map>

namespace kavro::local {
namespace {

namespace asio = boost::asio;

// The claims' retries pause on the time of the context's host side, as its other waits do.
cloud::ClaimSettings claim_settings(const LocalContext& local) {
  return cloud::ClaimSettings{.time = &local.host().time()};
}

constexpr int kDiscoveryPasses = 4;
// Number of phones from which the follow-up takes the longer wait: with the default settings 64
// phones wait 45 s and 65 wait 300 s.
constexpr std::size_t kLargeClaim = 65;

// For phones A and B the body is an object whose "adb_serials" holds ["A","B"]; with no phones the
// array is empty but still present.
std::string sync_body(const std::vector<device::UsbDeviceInfo>& online) {
  std::string body;
  json::Writer writer(body);
  writer.begin_object();
  writer.key("adb_serials");
  writer.begin_array();
  for (const auto& phone : online)
    writer.string(phone.serial);
  writer.end_array();
  writer.end_object();
  return body;
}

} // namespace

bool access_token_acceptable(std::string_view token) {
  // The length counts bytes: 39 are refused here, 40 go on to the character check.
  if (token.size() < kAccessTokenMinimum)
    return false;
  return std::none_of(token.begin(), token.end(), [](char c) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and would count
    // as below 0x20.
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
}

asio::awaitable<Result<std::vector<device::UsbDeviceInfo>>>
discover_usb_devices_in_passes(LocalContext local, std::chrono::milliseconds pause) {
  // A phone seen in one pass and absent from a later one stays in the result, since entries are
  // replaced but not removed.
  std::map<std::string, device::UsbDeviceInfo> seen;
  for (int pass = 1; pass <= kDiscoveryPasses; ++pass) {
    auto found = co_await discover_usb_devices(local);
    // One failing pass ends the whole discovery, and the phones gathered by earlier passes are
    // dropped with it.
    if (!found)
      co_return fail(std::move(found.error()));
    for (auto& phone : found->devices) {
      // The key needs its own copy, because the record that holds the serial is moved into the map
      // by the same call.
      std::string serial = phone.serial;
      seen.insert_or_assign(std::move(serial), std::move(phone));
    }
    // No pause follows the last pass: four passes make three pauses, 900 ms in all at the default
    // setting.
    if (pass < kDiscoveryPasses)
      co_await async::sleep(pause);
  }
  std::vector<device::UsbDeviceInfo> phones;
  for (auto& [serial, phone] : seen)
    phones.push_back(std::move(phone));
  co_return phones;
}

asio::awaitable<Result<std::size_t>> claim_local_devices(LocalContext local, std::string server_url,
                                                         std::string access_token,
                                                         ClaimCommandSettings settings) {
  if (!access_token_acceptable(access_token))
    co_return fail(kAccessTokenInvalid);
  auto server = settings.own_server
                    ? cloud::validate_cloud_server_url(server_url, *settings.own_server)
                    : cloud::validate_cloud_server_url(server_url);
  if (!server)
    co_return fail(std::move(server.error()));
  auto config = cloud::load_host_config();
  if (!config)
    co_return fail(std::move(config.error()));
  // Loading can succeed and still find no configuration, which gets its own text apart from a
  // failed load.
  if (!*config)
    co_return fail(kHostNotConfigured);
  auto credential = cloud::decrypt_host_credential(**config);
  if (!credential)
    co_return fail(std::move(credential.error()));

  auto phones = co_await discover_usb_devices_in_passes(local, settings.pass_pause);
  if (!phones)
    co_return fail(std::move(phones.error()));
  auto claim_url = server->join(cloud::kClaimPath);
  if (!claim_url)
    co_return fail(std::move(claim_url.error()));
  auto client =
      std::make_shared<cloud::CloudClient>(co_await asio::this_coro::executor, settings.client);
  retain_online_devices(*phones);
  // The count and the body are taken now because the claim below takes the list over by move. The
  // count also sets the claim's concurrency, the follow-up's wait and the returned number.
  const std::size_t online = phones->size();
  const std::string body = sync_body(*phones);

  // Token and credential are passed without a move, as the sync request and the follow-up still
  // need them.
  auto claimed = co_await cloud::claim_usb_devices_with_retry(
      *claim_url, std::move(*phones), *client, access_token, *credential, claim_concurrency(online),
      local.devices().map(), claim_settings(local));
  if (!claimed)
    co_return fail(std::move(claimed.error()));
  // Saving comes before the sync request, so a sync that fails does not undo the recorded claims.
  if (auto saved = co_await local.devices().save_map(); !saved)
    co_return fail(std::move(saved.error()));

  auto sync_url = server->join(kSyncPath);
  if (!sync_url)
    co_return fail(std::move(sync_url.error()));
  // The client names the JSON body's type itself.
  http::Headers headers{{"Authorization", "Bearer " + access_token},
                        {std::string(cloud::kHostCredentialHeader), *credential}};
  auto synced = co_await client->post(*sync_url, std::move(headers), body);
  if (!synced)
    co_return fail(std::string(kSyncFailedPrefix) + synced.error().message);
  // Any 2xx status passes; a 503 is put between the prefix and the suffix, ending in "（HTTP 503）".
  if (synced->status < 200 || synced->status > 299)
    co_return fail(std::string(kSyncStatusPrefix) + std::to_string(synced->status) +
                   std::string(kSyncStatusSuffix));

  // Reached only when claim, save and sync have succeeded, so a failed command schedules nothing.
  start_delayed_device_claim(std::move(local), std::move(*claim_url), std::move(access_token),
                             std::move(*credential), std::move(client), online, settings);
  co_return online;
}

void start_delayed_device_claim(LocalContext local, url::Url claim_url, std::string access_token,
                                std::string host_credential,
                                std::shared_ptr<cloud::CloudClient> client, std::size_t online,
                                ClaimCommandSettings settings) {
  // The exchange sets the flag and returns its old value in one step, so of two callers at the
  // same time just one sees false and goes on.
  if (local.delayed_claim_started().exchange(true))
    return;
  async::spawn(run_delayed_device_claim(std::move(local), std::move(claim_url),
                                        std::move(access_token), std::move(host_credential),
                                        std::move(client), online, settings))
      .detach();
}

asio::awaitable<void> run_delayed_device_claim(LocalContext local, url::Url claim_url,
                                               std::string access_token,
                                               std::string host_credential,
                                               std::shared_ptr<cloud::CloudClient> client,
                                               std::size_t online, ClaimCommandSettings settings) {
  co_await async::sleep(online < kLargeClaim ? settings.follow_up_wait
                                             : settings.large_follow_up_wait);
  // A failed scan skips the claim but still reaches the reset of the flag, so a later command can
  // schedule again.
  if (auto scanned = co_await scan_pc_status(local)) {
    retain_online_devices(scanned->devices);
    (void)co_await cloud::claim_usb_devices_with_retry(
        std::move(claim_url), std::move(scanned->devices), *client, std::move(access_token),
        std::move(host_credential), kFollowUpConcurrency, local.devices().map(),
        claim_settings(local));
  }
  local.delayed_claim_started().store(false);
}

} // namespace kavro::local

/*
 * Implements the front end's local commands and registers them by name. Commands that depend on
 * which phones are present run a discovery and match its online serials against the map from
 * device id to serial. Commands for one claimed phone go from its device id to a serial through
 * that map, and from there to adb or to the release of its sessions. The handlers hold copies of
 * one context, so they work on the same phones and sessions.
 */
#include "local/local_commands.hpp"

#include "adb/runner.hpp"
#include "core/async/time.hpp"
#include "core/json/reader.hpp"
#include "core/text/utf8.hpp"
#include "device/local_devices.hpp"
#include "device/phone_probes.hpp"
#include "local/detail/clipboard_bridge.hpp"
#include "local/detail/control_events.hpp"
#include "local/detail/device_claim_command.hpp"
#include "local/detail/device_serials.hpp"
#include "local/detail/discovery.hpp"
#include "local/detail/local_paths.hpp"
#include "local/detail/local_sessions.hpp"
#include "local/detail/loopback_stream.hpp"
#include "local/detail/pc_scan.hpp"
#include "local/detail/pc_status.hpp"
#include "local/detail/pointer_events.hpp"
#include "local/detail/preview_session.hpp"
#include "mirror/text_injection.hpp"

#include <algorithm>
#include <set>

namespace kavro::local {
namespace {

namespace asio = boost::asio;
using shell::arg;
using Text = std::string;

const std::vector<std::string> kGetStateWords{"get-state"};

// The status as the front end reads it: an absent scan error leaves its key out. Read back with
// our own reader, which answers text it cannot read instead of throwing.
Result<json::Value> status_value(const LocalHostStatus& status) {
  // The record goes through its text form and back, so the value has the same keys as that text.
  return json::parse(local_host_status_to_json(status));
}

asio::awaitable<Result<json::Value>> local_host_status(LocalContext local) {
  auto status = co_await scan_pc_status(local);
  if (!status)
    co_return fail(std::move(status.error()));
  co_return status_value(*status);
}

asio::awaitable<Result<json::Value>> local_usb_status_fast(LocalContext local) {
  auto status = co_await discover_usb_devices(std::move(local));
  if (!status)
    co_return fail(std::move(status.error()));
  co_return status_value(*status);
}

} // namespace

// Runs a discovery so that the answer rests on the phone's present state, and stops with none
// before releasing anything if the serial is not online. The release does not depend on a claim:
// an online phone without a map entry is released too, and the answer is then still none.
asio::awaitable<Result<std::optional<std::string>>>
reset_reconnected_local_capture(LocalContext local, std::string serial) {
  auto status = co_await discover_usb_devices(local);
  if (!status)
    co_return fail(std::move(status.error()));
  const bool online = std::any_of(
      status->devices.begin(), status->devices.end(), [&](const device::UsbDeviceInfo& phone) {
        return phone.serial == serial && phone.state == device::kOnlineState;
      });
  if (!online)
    co_return std::optional<std::string>();
  auto entries = local.devices().map().snapshot();
  if (!entries)
    co_return fail(device::kLocalDeviceMapUnavailable);
  std::optional<std::string> device_id;
  // The map is keyed by device id, so a serial has to be searched for; if several ids carry it,
  // the first in key order is returned.
  for (const auto& [id, mapped] : *entries) {
    if (mapped == serial) {
      device_id = id;
      break;
    }
  }
  if (auto released = co_await release_local_phone(local, serial); !released)
    co_return fail(std::move(released.error()));
  co_return device_id;
}

// The serials that are online are collected in a set, then the map is walked and the ids whose
// serial is in the set are kept. Phones that are online but not in the map therefore do not
// appear, nor do mapped phones that are away.
asio::awaitable<Result<std::vector<std::string>>> local_connected_device_ids(LocalContext local) {
  auto status = co_await discover_usb_devices(local);
  if (!status)
    co_return fail(std::move(status.error()));
  std::set<std::string> online;
  for (const auto& phone : status->devices) {
    if (phone.state == device::kOnlineState)
      online.insert(phone.serial);
  }
  auto entries = local.devices().map().snapshot();
  if (!entries)
    co_return fail(device::kLocalDeviceMapUnavailable);
  // The map is ordered by id, so the ids come out in byte order, each once.
  std::vector<std::string> ids;
  for (const auto& [id, serial] : *entries) {
    if (online.contains(serial))
      ids.push_back(id);
  }
  co_return ids;
}

// Takes the serial from the map without a discovery, so it does not check whether the phone is
// still plugged in.
asio::awaitable<Status> disconnect_local_capture(LocalContext local, std::string device_id) {
  auto serial = serial_for_device(local.devices(), device_id, device::kLocalDeviceMapUnavailable,
                                  kNoUsbDataConnection);
  if (!serial)
    co_return fail(std::move(serial.error()));
  co_return co_await release_local_phone(local, std::move(*serial));
}

// Asks adb directly instead of running a discovery. Failures to read the map, find adb or create
// the client are errors, while a failed get-state only uses up one try.
asio::awaitable<Result<bool>> local_device_connected(LocalContext local, std::string device_id,
                                                     std::chrono::milliseconds pause) {
  auto serial = mapped_serial(local.devices(), device_id, device::kLocalDeviceMapUnavailable);
  if (!serial)
    co_return fail(std::move(serial.error()));
  // The lookup has two layers: the outer result fails with an error, while an empty inner value
  // means the device has no serial here and gives a plain false.
  if (!*serial)
    co_return false;
  auto adb_path = local_adb_path(local);
  if (!adb_path)
    co_return fail(std::move(adb_path.error()));
  auto client = adb::AdbClient::create(local.adb(), std::move(*adb_path), kControlAdbTimeout);
  if (!client)
    co_return fail(client.error().text());
  // Pauses come only between tries: with three tries and the default 300 ms, a phone that does not
  // answer costs two pauses, 600 ms, plus the time of the three adb runs.
  for (int attempt = 1; attempt <= kConnectedAttempts; ++attempt) {
    auto state = co_await adb::run_adb_for_serial(*client, **serial, kGetStateWords);
    if (state && text::trim(*state) == device::kOnlineState)
      co_return true;
    if (attempt < kConnectedAttempts)
      co_await async::sleep(pause);
  }
  co_return false;
}

// Each handler captures its own copy of the context, which keeps the shared state alive for as
// long as the registry holds the handler. The arg entries follow the order of the handler's
// parameters, and their names are the keys the front end sends, so a change to a parameter list
// must be made in both places.
Status register_local_commands(shell::CommandRegistry& registry, const LocalContext& local) {
  registry.add("local_host_status", [local] { return local_host_status(local); });
  registry.add("local_usb_status_fast", [local] { return local_usb_status_fast(local); });
  registry.add(
      "claim_local_devices",
      [local](Text server_url, Text access_token) {
        return claim_local_devices(local, std::move(server_url), std::move(access_token));
      },
      arg<Text>("serverUrl"), arg<Text>("accessToken"));
  registry.add(
      "reset_reconnected_local_capture",
      [local](Text serial) { return reset_reconnected_local_capture(local, std::move(serial)); },
      arg<Text>("serial"));
  registry.add("local_connected_device_ids", [local] { return local_connected_device_ids(local); });
  registry.add(
      "disconnect_local_capture",
      [local](Text device_id) { return disconnect_local_capture(local, std::move(device_id)); },
      arg<Text>("deviceId"));
  // No pause is passed here, so the command uses the default; other callers can give their own.
  registry.add(
      "local_device_connected",
      [local](Text device_id) { return local_device_connected(local, std::move(device_id)); },
      arg<Text>("deviceId"));
  registry.add(
      "local_pointer_event",
      [local](Text device_id, std::uint8_t action, std::uint32_t x, std::uint32_t y,
              std::uint16_t width, std::uint16_t height) {
        // The event is filled by position, so the order action, x, y, width, height must match the
        // fields of PointerEvent.
        return local_pointer_event(local, std::move(device_id),
                                   PointerEvent{action, x, y, width, height});
      },
      arg<Text>("deviceId"), arg<std::uint8_t>("action"), arg<std::uint32_t>("x"),
      arg<std::uint32_t>("y"), arg<std::uint16_t>("width"), arg<std::uint16_t>("height"));
  registry.add(
      "local_preview_offer",
      [local](Text device_id, Text offer, bool focused, std::vector<webrtc::IceServer> servers) {
        return local_preview_offer(local, std::move(device_id), std::move(offer), focused,
                                   std::move(servers));
      },
      arg<Text>("deviceId"), arg<Text>("offer"), arg<bool>("focused"),
      arg<std::vector<webrtc::IceServer>>("iceServers"));
  registry.add(
      "local_h264_stream",
      [local](Text device_id) {
        return local_h264_stream(local, std::move(device_id), LoopbackStreamSettings{});
      },
      arg<Text>("deviceId"));
  registry.add(
      "local_control_event",
      [local](Text device_id, adb::InputEvent event) {
        return local_control_event(local, std::move(device_id), std::move(event));
      },
      arg<Text>("deviceId"), arg<adb::InputEvent>("event"));
  // The app handle has no arg entry; only the device id comes from the front end, and it may be
  // absent.
  registry.add(
      "set_active_local_clipboard",
      [local](shell::AppHandle& app, std::optional<Text> device_id) {
        return set_active_local_clipboard(app, local, std::move(device_id));
      },
      arg<std::optional<Text>>("deviceId"));
  // The add calls are not checked one by one; the caller gets the registry's status after the last
  // of them.
  return registry.status();
}

} // namespace kavro::local

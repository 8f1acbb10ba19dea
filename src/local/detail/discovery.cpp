/*
 * Lists the phones on the private and the system ADB server, settles which server carries each
 * serial and registers that choice. discover_usb_devices reduces both listings to pairs for the
 * transport map, then keeps for each serial the entry of the chosen server. Registration comes
 * before the report, which reads the ports back from the transport registry, and before the device
 * registry refresh that yields the answer.
 */
#include "local/detail/discovery.hpp"

#include "adb/device_list.hpp"
#include "adb/supervision.hpp"
#include "adb/transport_registry.hpp"
#include "cloud/host_config.hpp"
#include "core/async/runtime.hpp"
#include "core/fs/write_in_place.hpp"
#include "core/json/value.hpp"
#include "core/json/writer.hpp"
#include "device/phone_probes.hpp"
#include "local/detail/local_paths.hpp"

#include <map>
#include <optional>

namespace kavro::local {
namespace {

namespace asio = boost::asio;

// One phone as its chosen server lists it; transport_ids covers that server's whole listing and is
// searched by serial later.
struct DiscoveryCandidate {
  adb::AdbDeviceEntry entry;
  std::map<std::string, std::string> transport_ids;
  std::uint16_t port = 0;
};

struct Listing {
  std::uint16_t port = 0;
  std::optional<std::string> output; // none: the server could not be listed
  std::vector<adb::AdbDeviceEntry> entries;
};

// A phone in a state other than Device is passed on with false rather than left out, so the choice
// of server still sees it.
std::vector<adb::TransportCandidate> transport_pairs(const Listing& listing) {
  std::vector<adb::TransportCandidate> pairs;
  for (const auto& entry : listing.entries)
    pairs.push_back({entry.serial, entry.state == adb::AdbDeviceState::Device});
  return pairs;
}

// A diagnostic record of the server choice under the phones' runtime root; nothing reads it back,
// so a failure is ignored.
void write_discovery_report(const device::LocalDevices& phones,
                            const std::map<std::string, DiscoveryCandidate>& candidates) {
  adb::TransportRegistry& transports = phones.adb().transports();
  auto root = phones.runtime_root();
  if (!root)
    return;
  json::Value devices = json::Value::array();
  for (const auto& [serial, candidate] : candidates) {
    json::Value device = json::Value::object();
    // The port is asked from the transport registry, not taken from the candidate, so the report
    // shows what is registered; null stands for no port.
    const auto port = transports.transport_port_for_serial(serial);
    device["adbPort"] = port ? json::Value(*port) : json::Value(nullptr);
    device["serial"] = serial;
    device["state"] = device::device_state_text(candidate.entry.state);
    devices.push_back(std::move(device));
  }
  json::Value report = json::Value::object();
  report["devices"] = std::move(devices);
  const auto path = *root / kDiscoveryReportFile;
  std::error_code ignored;
  std::filesystem::create_directories(path.parent_path(), ignored);
  (void)fs::write_file_in_place(path, json::write_pretty(report));
}

} // namespace

asio::awaitable<Result<LocalHostStatus>> discover_usb_devices(LocalContext local) {
  adb::PrivateAdb& adb = local.adb();
  if (auto ready = co_await adb::ensure_private_adb_server(adb); !ready)
    co_return fail(std::move(ready.error()));
  auto config = cloud::load_host_config();
  if (!config)
    co_return fail(std::move(config.error()));
  LocalHostStatus status;
  // A missing configuration is no error here, unlike in the claim command; it only makes this
  // false.
  status.configured = config->has_value();

  auto adb_path = local_adb_path(local);
  if (!adb_path)
    co_return fail(std::move(adb_path.error()));
  auto client = adb::AdbClient::create(adb, std::move(*adb_path), kDiscoveryAdbTimeout);
  if (!client)
    co_return fail(client.error().text());

  Listing private_listing{adb::kPrivateServerPort, {}, {}};
  Listing system_listing{adb::kSystemServerPort, {}, {}};
  for (Listing* listing : {&private_listing, &system_listing}) {
    auto output = co_await adb::list_adb_devices(*client, listing->port);
    // A server that cannot be listed keeps no output and no entries, so it adds no pairs and the
    // other one can still serve.
    if (!output)
      continue;
    // Parsed before the text is moved away; the text itself is kept for the transport ids.
    listing->entries = adb::parse_adb_devices_output(*output);
    listing->output = std::move(*output);
  }
  // One answering server is enough even without phones: its output is then set while its entries
  // are empty.
  if (!private_listing.output && !system_listing.output)
    co_return fail(kNoAdbTransport);

  const auto choice =
      adb::build_transport_map(transport_pairs(private_listing), transport_pairs(system_listing));
  std::map<std::string, DiscoveryCandidate> candidates;
  if (!choice.empty()) {
    for (const Listing* listing : {&system_listing, &private_listing}) {
      if (!listing->output)
        continue;
      const auto ids = parse_transport_ids(*listing->output);
      for (const auto& entry : listing->entries) {
        const auto chosen = choice.find(entry.serial);
        // Drops the entry of the server that was not chosen: for a serial listed on both 5038 and
        // 5037 with 5037 chosen, only the system server's entry becomes the candidate.
        if (chosen == choice.end() || chosen->second != listing->port)
          continue;
        candidates.insert_or_assign(entry.serial, DiscoveryCandidate{entry, ids, listing->port});
      }
    }
  }

  std::vector<device::UsbDeviceInfo> records;
  for (const auto& [serial, candidate] : candidates) {
    // One failed registration ends the discovery before the report is written and the device
    // registry refreshed.
    if (auto registered = adb.transports().register_device_transport(serial, candidate.port);
        !registered)
      co_return fail(std::move(registered.error()));
    std::optional<std::string> transport_id;
    // A serial without a transport id in the listing is recorded with none instead of failing.
    if (const auto id = candidate.transport_ids.find(serial); id != candidate.transport_ids.end())
      transport_id = id->second;
    records.push_back(device::listed_device_info(candidate.entry, std::move(transport_id)));
  }
  // File access blocks, so it goes through run_blocking. Awaiting it keeps the captured references
  // valid, and local is moved only afterwards.
  co_await async::run_blocking(
      [&local, &candidates] { write_discovery_report(local.devices(), candidates); });

  auto devices = co_await refresh_current_device_registry(std::move(local), std::move(records),
                                                          std::move(*client));
  if (!devices)
    co_return fail(std::move(devices.error()));
  status.devices = std::move(*devices);
  co_return status;
}

} // namespace kavro::local

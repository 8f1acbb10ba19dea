/*
 * Builds the PC's status from the host configuration, one adb device listing and one probe task
 * per parsed entry. The probes run side by side under a shared semaphore and append to one
 * mutex-guarded vector, which is read only after every task has been joined. An adb failure on the
 * way returns early with its text in the status, so the configured flag still reaches the caller.
 */
#include "local/detail/pc_scan.hpp"

#include "cloud/host_config.hpp"
#include "core/async/semaphore.hpp"
#include "core/async/task.hpp"
#include "device/phone_probes.hpp"
#include "local/detail/local_paths.hpp"

#include <memory>
#include <mutex>

namespace kavro::local {
namespace {

namespace asio = boost::asio;

// Probe results in the order the probes finish.
struct FinishedProbes {
  std::mutex lock;
  std::vector<device::UsbDeviceInfo> phones;
};

} // namespace

asio::awaitable<Result<LocalHostStatus>> scan_pc_status(LocalContext local) {
  auto config = cloud::load_host_config();
  if (!config)
    co_return fail(std::move(config.error()));
  LocalHostStatus status;
  status.configured = config->has_value();
  auto adb_path = local_adb_path(local);
  if (!adb_path) {
    status.scan_error = adb_path.error().message;
    co_return status;
  }
  auto client = adb::AdbClient::create(local.adb(), std::move(*adb_path), kScanAdbTimeout);
  if (!client) {
    status.scan_error = client.error().text();
    co_return status;
  }
  auto listing = co_await adb::run_adb_for_serial(*client, std::nullopt, {"devices", "-l"});
  if (!listing) {
    status.scan_error = listing.error().text();
    co_return status;
  }
  const auto ids = parse_transport_ids(*listing);
  // Shared ownership, as each probe task keeps its own reference to the semaphore and the result
  // list.
  auto slots = std::make_shared<async::Semaphore>(kProbesInFlight);
  auto finished = std::make_shared<FinishedProbes>();
  std::vector<async::Task<void>> probes;
  for (auto& entry : adb::parse_adb_devices_output(*listing)) {
    std::optional<std::string> transport_id;
    if (const auto id = ids.find(entry.serial); id != ids.end())
      transport_id = id->second;
    // The lambda captures nothing and takes its state as parameters: those are kept in the
    // coroutine's frame, while captures would die with the temporary lambda.
    probes.push_back(async::spawn(
        [](std::shared_ptr<async::Semaphore> slots, std::shared_ptr<FinishedProbes> finished,
           adb::AdbClient client, adb::AdbDeviceEntry entry,
           std::optional<std::string> transport_id) -> asio::awaitable<void> {
          auto permit = co_await slots->acquire();
          auto info = co_await device::probe_usb_device(std::move(client), std::move(entry),
                                                        std::move(transport_id));
          // Locked only after the last co_await, so the mutex is never held while the coroutine is
          // suspended.
          std::lock_guard lock(finished->lock);
          finished->phones.push_back(std::move(info));
        }(slots, finished, *client, std::move(entry), std::move(transport_id))));
  }
  for (auto& probe : probes)
    (void)co_await probe.join();
  std::lock_guard lock(finished->lock);
  status.devices = std::move(finished->phones);
  co_return status;
}

} // namespace kavro::local

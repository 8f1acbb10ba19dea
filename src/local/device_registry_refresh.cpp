/*
 * Merges the records of one discovery into the shared registry and returns a snapshot of the
 * result. The work alternates between short blocks that hold the registry lock and awaited adb or
 * release work done outside them, so what the later steps need is first copied into local lists.
 * Reconnected phones are picked out before the new records are written, their sessions are
 * released next, and online phones missing from the records are probed last. A lock that cannot be
 * taken ends the refresh with an error at whichever step it happens.
 */
#include "local/device_registry_refresh.hpp"

#include "core/async/semaphore.hpp"
#include "core/async/task.hpp"
#include "core/text/utf8.hpp"
#include "device/phone_probes.hpp"
#include "local/detail/local_sessions.hpp"
#include "local/detail/pc_status.hpp"

#include <algorithm>
#include <memory>
#include <set>

namespace kavro::local {
namespace {

namespace asio = boost::asio;

bool online(const device::UsbDeviceInfo& phone) {
  return phone.state == device::kOnlineState;
}

} // namespace

asio::awaitable<bool> device_state_probe(adb::AdbClient client, std::string serial) {
  std::vector<std::string> args;
  args.emplace_back("get-state");
  auto state =
      co_await adb::run_adb_for_serial(std::move(client), std::move(serial), std::move(args));
  // The && stops at a failed command, so the output is read only when there is one; it is trimmed
  // because adb ends the state word with a line break.
  co_return state&& text::trim(*state) == device::kOnlineState;
}

asio::awaitable<Result<std::vector<device::UsbDeviceInfo>>>
refresh_current_device_registry(LocalContext local, std::vector<device::UsbDeviceInfo> records,
                                adb::AdbClient client) {
  device::CurrentDeviceRegistry& registry = local.devices().registry();
  const auto broken = [] { return fail(kUsbDeviceRegistryUnavailable); };
  std::set<std::string> current;
  for (const auto& record : records)
    current.insert(record.serial);

  // This pass must come before the records are written, since writing replaces the old transport
  // ids. An entry online with id 3 and a record online with id 5 count as a reconnection; when
  // either id is absent, nothing can be compared and the phone is passed over.
  std::vector<std::string> reconnected;
  {
    auto entries = registry.lock();
    if (!entries)
      co_return broken();
    for (const auto& record : records) {
      const auto entry = (*entries)->find(record.serial);
      if (entry == (*entries)->end() || !online(entry->second) || !online(record))
        continue;
      if (entry->second.transport_id && record.transport_id &&
          *entry->second.transport_id != *record.transport_id)
        reconnected.push_back(record.serial);
    }
  }

  std::vector<device::UsbDeviceInfo> vanished;
  {
    auto entries = registry.lock();
    if (!entries)
      co_return broken();
    for (auto& record : records) {
      // The key is copied out first because the record itself is moved into the map in the same
      // call.
      std::string serial = record.serial;
      (*entries)->insert_or_assign(std::move(serial), std::move(record));
    }
    // With A online, B offline and C online in the registry and only A in the records, A stays, B
    // is erased and C is copied for a probe. C keeps its entry until its probe has answered.
    // Erasing returns the next position, so the iterator advances only in the other branches.
    for (auto entry = (*entries)->begin(); entry != (*entries)->end();) {
      if (current.contains(entry->first)) {
        ++entry;
      } else if (online(entry->second)) {
        vanished.push_back(entry->second);
        ++entry;
      } else {
        entry = (*entries)->erase(entry);
      }
    }
  }

  for (const auto& serial : reconnected) {
    if (auto released = co_await release_local_phone(local, serial); !released)
      co_return fail(std::move(released.error()));
  }

  // Up to 32 probes at once; each result is applied as its probe finishes.
  auto slots = std::make_shared<async::Semaphore>(kStateProbesInFlight);
  std::vector<async::Task<std::pair<device::UsbDeviceInfo, bool>>> probes;
  for (auto& phone : vanished) {
    // The coroutine gets everything as parameters, which its frame keeps; captures would die with
    // the temporary lambda while the task still runs. The permit is held until the coroutine ends,
    // so it covers the whole adb call.
    probes.push_back(async::spawn(
        [](std::shared_ptr<async::Semaphore> slots, adb::AdbClient client,
           device::UsbDeviceInfo phone) -> asio::awaitable<std::pair<device::UsbDeviceInfo, bool>> {
          auto permit = co_await slots->acquire();
          const bool answered = co_await device_state_probe(std::move(client), phone.serial);
          co_return std::pair{std::move(phone), answered};
        }(slots, client, std::move(phone))));
  }
  std::vector<std::pair<device::UsbDeviceInfo, bool>> results;
  // A probe whose join fails adds no result, and its phone's entry then stays as it was.
  for (auto& probe : probes) {
    auto result = co_await probe.join();
    if (result)
      results.push_back(std::move(*result));
  }
  {
    auto entries = registry.lock();
    if (!entries)
      co_return broken();
    for (auto& [phone, answered] : results) {
      if (answered) {
        std::string serial = phone.serial;
        (*entries)->insert_or_assign(std::move(serial), std::move(phone));
      } else {
        (*entries)->erase(phone.serial);
      }
    }
  }

  auto entries = registry.lock();
  if (!entries)
    co_return broken();
  std::vector<device::UsbDeviceInfo> snapshot;
  snapshot.reserve((*entries)->size());
  for (const auto& [serial, phone] : **entries)
    snapshot.push_back(phone);
  co_return snapshot;
}

} // namespace kavro::local

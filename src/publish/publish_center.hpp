#pragma once

// The publish center as one object: its settings (the asset library whose database and path
// rules it uses, the runtime its transfer jobs run on, the device map look-up, the clock, the adb
// it pushes with, the limits), the registry of transfer stops and the transfer permits.
// The program builds one over its asset library; tests build their own.

#include "adb/adb_error.hpp"
#include "adb/runner.hpp"
#include "assets/asset_library.hpp"
#include "core/async/runtime.hpp"
#include "core/async/semaphore.hpp"
#include "core/clock.hpp"
#include "core/process/command.hpp"
#include "core/result.hpp"
#include "device/local_devices.hpp"
#include "publish/detail/device_lookup.hpp"
#include "publish/detail/transfer_task.hpp"

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace kavro::publish {

// The adb a transfer uses: where the packaged adb is, the private adb its clients run through,
// the command line of a push process for a serial, and the short commands (folder, rename,
// scanner, clean-up) through the adb broker. The push's command is awaited: choosing the server
// of a phone may probe a port, which must not hold the thread that runs the other transfers.
struct TransferAdb {
  std::function<Result<std::filesystem::path>()> adb_path;
  adb::PrivateAdb* private_adb = nullptr;
  std::function<boost::asio::awaitable<Result<process::Command>>(std::filesystem::path adb_path,
                                                                 std::string serial)>
      push_command;
  std::function<boost::asio::awaitable<adb::AdbResult<std::string>>(
      adb::AdbClient client, std::string serial, std::vector<std::string> args)>
      run;
};

struct PublishCenterSettings {
  assets::AssetLibrary* library = nullptr;
  // Runs the transfer jobs; their digests and database work go to its blocking pool.
  async::Runtime* runtime = nullptr;
  // The local device map. Without one no device is authorised here.
  DeviceLookup device_lookup;
  TransferAdb adb;
  // Each adb command of a push, and the push process from its first read to its exit.
  std::chrono::milliseconds push_time_limit{std::chrono::seconds(1800)};
  // The removal of a partial file after a failed push.
  std::chrono::milliseconds cleanup_time_limit{std::chrono::seconds(10)};
  const Clock* clock = nullptr;
};

// The program's settings over `library` and the map of `devices` (loaded at set-up, before any
// command runs), its transfers through the devices' private adb, which registered the phones'
// transports: the process's runtime and clock.
PublishCenterSettings built_in_publish_center_settings(assets::AssetLibrary& library,
                                                       const device::LocalDevices& devices);

class PublishCenter {
public:
  explicit PublishCenter(PublishCenterSettings settings);
  PublishCenter(const PublishCenter&) = delete;
  PublishCenter& operator=(const PublishCenter&) = delete;

  const PublishCenterSettings& settings() const { return settings_; }
  assets::AssetDbConnection& database() { return settings_.library->database(); }
  const shell::PathPolicySettings& path_policy() const {
    return *settings_.library->settings().path_policy;
  }
  const Clock& clock() const { return *settings_.clock; }
  TransferJobRegistry& jobs() { return jobs_; }
  async::Semaphore& permits() { return permits_; }

private:
  PublishCenterSettings settings_;
  TransferJobRegistry jobs_;
  async::Semaphore permits_{kTransferPermits};
};

// One `with_db` use from a transfer's task, on the blocking pool: the database lock can be held
// for minutes by others, and the runtime's threads must not wait for it.
template <class Operation>
boost::asio::awaitable<std::invoke_result_t<Operation&, assets::sqlite::Database&>>
in_database(PublishCenter& center, Operation operation) {
  co_return co_await async::run_blocking(
      [&center, &operation] { return center.database().with_db(operation); });
}

} // namespace kavro::publish

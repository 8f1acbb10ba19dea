#pragma once

// Phones of this PC against the real adb: the process's runtime root and packaged endpoint in a
// temporary folder, the private ADB server on 5038, and simulated phones registered with it and
// mapped as local devices of the case's own phones. Each case runs in a network namespace of its
// own.

#include "adb/private_server.hpp"
#include "adb/supervision.hpp"
#include "adb/transport_registry.hpp"
#include "device/device_adb.hpp"
#include "device/local_devices.hpp"
#include "shell/runtime_root.hpp"
#include "tests/core/async/support.hpp"
#include "tests/device/local_devices_support.hpp"
#include "tests/peers/phonesim/phonesim.hpp"
#include "tests/support/network_namespace.hpp"
#include "tests/support/private_adb_phones.hpp"
#include "tests/support/temp_folder.hpp"
#include "tests/support/test_private_adb.hpp"
#include "tests/support/waiting.hpp"

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <string>

namespace kavro::device::testing {

using namespace std::chrono_literals;

inline constexpr const char* kRealAdb = "/usr/bin/adb";

// The error text, or a marker that the call succeeded.
template <class T> std::string error_of(const Result<T>& result) {
  return result ? std::string("(succeeded)") : result.error().message;
}

// How many entries a folder of the runtime root holds (0 when it does not exist).
inline std::size_t entries_in(const std::filesystem::path& folder) {
  if (!std::filesystem::exists(folder))
    return 0;
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(folder),
                                                std::filesystem::directory_iterator()));
}

class PhoneSimulator : public ::testing::Test {
protected:
  void SetUp() override {
    if (!kavro::testing::only_loopback_network())
      GTEST_SKIP() << "binds adb's fixed ports: run it through ctest (a network namespace)";
    if (!std::filesystem::exists(kRealAdb))
      GTEST_SKIP() << "adb is not installed";
    root = temp / "root";
    std::filesystem::create_directories(root);
    ASSERT_TRUE(shell::runtime_root_slot().set(root));
    adb = temp / "vendor/platform-tools/adb";
    std::filesystem::create_directories(adb.parent_path());
    std::filesystem::create_symlink(kRealAdb, adb);
    auto initialized = adb::initialize_packaged_adb_endpoint(root / "adb", adb,
                                                             kavro::testing::test_private_adb());
    ASSERT_TRUE(initialized) << initialized.error().message;
    auto started = run(adb::ensure_private_adb_server(kavro::testing::test_private_adb()));
    ASSERT_TRUE(started) << started.error().message;
  }

  void TearDown() override { run(kavro::testing::stop_private_adb_server()); }

  template <class T> T run(boost::asio::awaitable<T> work) {
    return async::testing::block_on(async::default_runtime(), std::move(work));
  }

  // A phone the private server lists (as a device, or in recovery when it starts there), mapped
  // under `device_id`.
  std::unique_ptr<phonesim::Device> add_phone(const std::string& device_id,
                                              phonesim::DeviceConfig config = {}) {
    const std::string listed_as = config.state == phonesim::State::recovery ? "recovery" : "device";
    auto phone =
        kavro::testing::start_listed_phone(adb::kPrivateServerPort, std::move(config), listed_as);
    if (phone) {
      EXPECT_TRUE(devices.map().record_claimed_device(device_id, phone->emulator_serial()));
    }
    return phone;
  }

  // Long limits: adb runs are slow on a busy machine. A case that checks a run's limit sets a
  // short one itself.
  DeviceAdbLimits limits{kavro::testing::kGenerousLimit, kavro::testing::kGenerousLimit};
  // The phones the case's commands look ids up in.
  LocalDevices devices = testing::test_local_devices();
  kavro::testing::TempFolder temp;
  std::filesystem::path root;
  std::filesystem::path adb;
};

} // namespace kavro::device::testing

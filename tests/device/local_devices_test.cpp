/*
 * Checks what a LocalDevices handle shares and what it keeps apart. Copies of one set work on the
 * same map and registry, while two sets built separately meet only through the map file under a
 * common runtime root, after one saves and the other loads. Opening a phone takes the serial from
 * the set's map and the client from the private adb the set was built with.
 */
#include "device/device_adb.hpp"
#include "device/local_devices.hpp"
#include "shell/runtime_root.hpp"
#include "tests/core/async/support.hpp"
#include "tests/device/local_devices_support.hpp"
#include "tests/support/temp_folder.hpp"
#include "tests/support/test_private_adb.hpp"

#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <string_view>

namespace kavro::device {
namespace {

// Whether a phone written through one handle is seen through another.
struct ShareCase {
  const char* part;
  // Called with the copy, while the look-up below is given first the original and then an
  // unrelated set.
  std::function<void(const LocalDevices&)> write;
  std::function<bool(const LocalDevices&)> seen;
};

const ShareCase kShareCases[] = {
    {"map",
     [](const LocalDevices& devices) {
       ASSERT_TRUE(devices.map().record_claimed_device("dev", "SERIAL"));
     },
     [](const LocalDevices& devices) {
       auto serial = devices.map().serial_for("dev");
       return serial && serial->has_value();
     }},
    {"registry",
     [](const LocalDevices& devices) {
       // The guard is released when the lambda returns, so the look-up can take the same lock
       // afterwards.
       auto entries = devices.registry().lock();
       ASSERT_TRUE(entries);
       (**entries)["SERIAL"].serial = "SERIAL";
     },
     [](const LocalDevices& devices) {
       auto entries = devices.registry().lock();
       return entries && (*entries)->contains("SERIAL");
     }},
};

TEST(LocalDevices, copies_share_their_phones_and_two_sets_share_nothing) {
  for (const auto& c : kShareCases) {
    const LocalDevices devices = testing::test_local_devices();
    const LocalDevices copy = devices;
    // Built with the same private adb and runtime root as the first set, which shows that phones
    // belong to the set and not to either of those.
    const LocalDevices other = testing::test_local_devices();
    c.write(copy);
    EXPECT_TRUE(c.seen(devices)) << c.part;
    EXPECT_FALSE(c.seen(other)) << c.part;
  }
}

TEST(LocalDevices, the_saved_map_is_what_another_set_loads) {
  kavro::testing::TempFolder temp;
  shell::RuntimeRootSlot root;
  // The root must be set before the map is saved or loaded, because the file's path is derived
  // from it.
  ASSERT_TRUE(root.set(temp.path()));
  const LocalDevices saved{kavro::testing::test_private_adb(), root};
  EXPECT_EQ(saved.runtime_root(), temp.path());
  ASSERT_TRUE(saved.map().record_claimed_device("dev", "SERIAL"));
  // Blocks until the file is written; without the wait the checks below could run too early.
  auto written = async::testing::block_on(async::default_runtime(), saved.save_map());
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_TRUE(std::filesystem::is_regular_file(temp.path() / kLocalDeviceMapFileName));

  // Starts with a map of its own, so the entry found after loading can only have come from the
  // file.
  const LocalDevices loaded{kavro::testing::test_private_adb(), root};
  ASSERT_TRUE(loaded.load_map());
  auto entries = loaded.map().snapshot();
  ASSERT_TRUE(entries);
  EXPECT_EQ(*entries, (LocalDeviceMap::Entries{{"dev", "SERIAL"}}));
}

// A phone's commands go through the private adb its devices were built with, whatever the test
// program's own holds: its endpoint's adb, or that adb's missing endpoint.
TEST(LocalDevices, a_phone_is_reached_through_the_private_adb_of_its_devices) {
  const auto silent = [](std::string_view) -> Status { return {}; };
  adb::PrivateAdb with_endpoint(4, silent);
  adb::PrivateAdb without_endpoint(4, silent);
  const shell::RuntimeRootSlot root;
  kavro::testing::TempFolder temp;
  const auto adb_path = temp / "adb";
  std::ofstream(adb_path) << "adb";
  // Only the first adb gets an endpoint; the second stays uninitialized to give the failing case.
  ASSERT_TRUE(
      adb::initialize_packaged_adb_endpoint(temp / "root", adb_path, with_endpoint.endpoint()));
  struct Case {
    const char* name;
    adb::PrivateAdb* adb;
    bool opens;
  };
  const Case cases[] = {{"an endpoint", &with_endpoint, true},
                        {"no endpoint", &without_endpoint, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const LocalDevices devices{*c.adb, root};
    const LocalDevices copy = devices;
    // Compares addresses, as the devices refer to the adb rather than copy it. The adb objects
    // therefore have to outlive the devices.
    EXPECT_EQ(&copy.adb(), c.adb);
    ASSERT_TRUE(devices.map().record_claimed_device("dev", "SERIAL"));
    // Opened through the copy although the phone was recorded through the original, so the shared
    // map is used here too.
    auto device = open_local_device(copy, "dev", {});
    // The id is mapped in both cases, so this refusal comes from the missing endpoint and not from
    // an unknown device.
    if (!c.opens) {
      ASSERT_FALSE(device);
      EXPECT_EQ(device.error().message, adb::kEndpointUninitialized);
      continue;
    }
    ASSERT_TRUE(device) << device.error().message;
    EXPECT_EQ(device->serial, "SERIAL");
    EXPECT_EQ(device->client.adb, c.adb);
    EXPECT_EQ(device->client.adb_path, adb_path);
  }
}

} // namespace
} // namespace kavro::device

#include "device/local_devices.hpp"
#include "shell/runtime_root.hpp"
#include "tests/core/async/support.hpp"
#include "tests/support/temp_folder.hpp"

#include <functional>
#include <gtest/gtest.h>
#include <string>

namespace kavro::device {
namespace {

// Whether a phone written through one handle is seen through another.
struct ShareCase {
  const char* part;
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
    const LocalDevices devices;
    const LocalDevices copy = devices;
    const LocalDevices other;
    c.write(copy);
    EXPECT_TRUE(c.seen(devices)) << c.part;
    EXPECT_FALSE(c.seen(other)) << c.part;
  }
}

TEST(LocalDevices, the_saved_map_is_what_another_set_loads) {
  kavro::testing::TempFolder temp;
  ASSERT_TRUE(shell::runtime_root_slot().set(temp.path()));
  const LocalDevices saved;
  ASSERT_TRUE(saved.map().record_claimed_device("dev", "SERIAL"));
  auto written = async::testing::block_on(async::default_runtime(), saved.save_map());
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_TRUE(std::filesystem::is_regular_file(temp.path() / kLocalDeviceMapFileName));

  const LocalDevices loaded;
  ASSERT_TRUE(loaded.load_map());
  auto entries = loaded.map().snapshot();
  ASSERT_TRUE(entries);
  EXPECT_EQ(*entries, (LocalDeviceMap::Entries{{"dev", "SERIAL"}}));
}

} // namespace
} // namespace kavro::device

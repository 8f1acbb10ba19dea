/*
 * Checks the guard that turns a device id into a phone's serial for the toolbox commands, together
 * with the path filter, the eligible list and the adb status that sit beside it. Cases that need
 * phones build their own LocalDevices, then fill its map with id to serial pairs through map() and
 * its registry with phone records through seen(). Refusals are compared by message through
 * guard_error_of, which answers "(succeeded)" for a good result, so a call that wrongly passes
 * also fails the comparison.
 */
#include "device/device_guard.hpp"
#include "device/local_devices.hpp"
#include "tests/device/device_guard_support.hpp"
#include "tests/device/local_devices_support.hpp"

#include <gtest/gtest.h>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kavro::device {
namespace {

using testing::guard_error_of;
using testing::map;

// A phone the registry of the case's own phones has seen.
void seen(const LocalDevices& devices, std::string serial, std::string state,
          std::optional<std::string> model) {
  auto guard = devices.registry().lock();
  ASSERT_TRUE(guard);
  device::UsbDeviceInfo phone;
  // Copied, not moved: the serial is used again below as the registry key.
  phone.serial = serial;
  phone.state = std::move(state);
  phone.model = std::move(model);
  (**guard)[serial] = std::move(phone);
}

TEST(ToolboxGuard, maps_exact_ids_only_and_reports_a_broken_map) {
  const LocalDevices devices = testing::test_local_devices();
  EXPECT_EQ(guard_error_of(device::require_local_device(devices, "dev")), device::kNotLocalDevice);
  map(devices, "dev", "SERIAL1");
  EXPECT_EQ(*device::require_local_device(devices, "dev"), "SERIAL1");
  // Ids are matched whole, without trimming, so "dev " is a different id from "dev".
  EXPECT_EQ(guard_error_of(device::require_local_device(devices, "dev ")), device::kNotLocalDevice);
  // For an unmapped id this call answers with a different error from require_local_device, so
  // callers can't treat the two messages as one.
  EXPECT_EQ(guard_error_of(device::local_usb_serial(devices, "other")),
            device::kNotConnectedUsbPhone);
  EXPECT_EQ(*device::local_usb_serial(devices, "dev"), "SERIAL1");

  // The map records a serial of any of these lengths; the check comes when local_usb_serial reads
  // it back. 257 characters are refused, 256 pass, and an empty serial is refused like an overlong
  // one.
  map(devices, "long", std::string(257, 'a'));
  EXPECT_EQ(guard_error_of(device::local_usb_serial(devices, "long")), device::kInvalidUsbSerial);
  map(devices, "edge", std::string(256, 'b'));
  EXPECT_TRUE(device::local_usb_serial(devices, "edge"));
  map(devices, "empty", "");
  EXPECT_EQ(guard_error_of(device::local_usb_serial(devices, "empty")), device::kInvalidUsbSerial);

  // The exception leaves the block while the guard is alive, which breaks the lock for good. This
  // has to come last, since every later look-up in this set of devices fails.
  try {
    auto guard = devices.map().lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(guard_error_of(device::require_local_device(devices, "dev")),
            device::kLocalDeviceMapUnavailable);
  EXPECT_EQ(guard_error_of(device::local_usb_serial(devices, "dev")),
            device::kLocalDeviceMapUnavailable);
  EXPECT_EQ(guard_error_of(device::ai_eligible_devices(devices)),
            device::kLocalDeviceMapUnavailable);
}

TEST(ToolboxGuard, phone_paths_pass_only_inside_shared_storage_without_shell_meaning) {
  struct Case {
    std::string path;
    bool safe;
  };
  // The boundary is the whole path's length: "/sdcard/" is 8 characters, so 1016 more make 1024
  // and pass, while 1017 make 1025 and fail. A ".." counts only as a full segment, which is why
  // "a..b" passes. The last path needs an explicit length of 11, or the string would end at its
  // null character.
  const Case cases[] = {
      {"/sdcard", true},
      {"/sdcardX", true},
      {"/sdcard/Download/a b.txt", true},
      {"/sdcard/<a>(b)*\\c", true},
      {"/sdcard/a..b/./x", true},
      {"/sdcard/" + std::string(1016, 'a'), true},
      {"/sdcard/" + std::string(1017, 'a'), false},
      {"/sdca", false},
      {"/data/x", false},
      {"/sdcard/../data", false},
      {"/sdcard/a/..", false},
      {"/sdcard/a;b", false},
      {"/sdcard/$x", false},
      {"/sdcard/a'b", false},
      {"/sdcard/a\"b", false},
      {"/sdcard/a&b", false},
      {"/sdcard/a|b", false},
      {"/sdcard/a`b", false},
      {"/sdcard/a\nb", false},
      {"/sdcard/a\rb", false},
      {std::string("/sdcard/a\0b", 11), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(device::is_safe_device_path(c.path), c.safe) << c.path;
}

TEST(ToolboxGuard, eligible_devices_are_mapped_online_phones_sorted_by_name) {
  const LocalDevices devices = testing::test_local_devices();
  map(devices, "id-b", "S-B");
  map(devices, "id-a", "S-A");
  map(devices, "id-c", "S-C");
  map(devices, "id-blank", "S-BLANK");
  map(devices, "id-off", "S-OFF");
  seen(devices, "S-B", "device", "Pixel");
  seen(devices, "S-A", "device", "Pixel");
  seen(devices, "S-C", "device", "Galaxy");
  seen(devices, "S-BLANK", "device", "   ");
  // This phone and the unmapped one below are named "Aaa", which would sort ahead of "Galaxy" if
  // either slipped into the list.
  seen(devices, "S-OFF", "unauthorized", "Aaa");
  seen(devices, "S-UNMAPPED", "device", "Aaa");
  auto eligible = device::ai_eligible_devices(devices);
  ASSERT_TRUE(eligible) << eligible.error().message;
  std::vector<std::string> names;
  std::vector<std::string> ids;
  for (const auto& device : *eligible) {
    names.push_back(device.displayName);
    ids.push_back(device.deviceId);
  }
  // The phone with a blank model is listed under its serial. The two "Pixel" phones stay separate
  // entries, and the order of their ids is left unchecked.
  EXPECT_EQ(names, (std::vector<std::string>{"Galaxy", "Pixel", "Pixel", "S-BLANK"}));
  EXPECT_EQ(ids.front(), "id-c");
  EXPECT_EQ(json::write_record(eligible->front()),
            "{\"deviceId\":\"id-c\",\"displayName\":\"Galaxy\"}");

  // The map's lock is still good here, so the error below can come only from the registry's broken
  // lock.
  try {
    auto guard = devices.registry().lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(guard_error_of(device::ai_eligible_devices(devices)),
            device::kCurrentDeviceRegistryUnavailable);
}

TEST(ToolboxGuard, adb_status_reports_wireless_serials) {
  const LocalDevices devices = testing::test_local_devices();
  map(devices, "usb", "R58M123");
  // An address with a port as the serial is what makes the status report a wireless phone.
  map(devices, "wifi", "192.168.1.20:5555");
  EXPECT_EQ(json::write_record(*device::local_device_adb_status(devices, "usb")),
            "{\"serial\":\"R58M123\",\"wireless\":false}");
  EXPECT_EQ(json::write_record(*device::local_device_adb_status(devices, "wifi")),
            "{\"serial\":\"192.168.1.20:5555\",\"wireless\":true}");
  EXPECT_EQ(guard_error_of(device::local_device_adb_status(devices, "nope")),
            device::kNotLocalDevice);
}

} // namespace
} // namespace kavro::device

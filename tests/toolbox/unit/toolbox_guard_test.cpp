#include "device/current_device_registry.hpp"
#include "device/device_guard.hpp"
#include "device/local_device_map.hpp"
#include "tests/core/async/support.hpp"
#include "toolbox/detail/power_actions.hpp"
#include "toolbox/detail/shell_command.hpp"

#include <gtest/gtest.h>
#include <stdexcept>
#include <string>

namespace kavro::toolbox {
namespace {

using async::testing::block_on;

// The process-wide map and registry start empty in every case (each runs in its own process).
void map(std::string_view id, std::string_view serial) {
  ASSERT_TRUE(device::local_device_map().record_claimed_device(id, serial));
}

void seen(std::string serial, std::string state, std::optional<std::string> model) {
  auto guard = device::current_device_registry().lock();
  ASSERT_TRUE(guard);
  device::UsbDeviceInfo phone;
  phone.serial = serial;
  phone.state = std::move(state);
  phone.model = std::move(model);
  (**guard)[serial] = std::move(phone);
}

template <class T> std::string guard_error_of(const Result<T>& result) {
  return result ? std::string("(succeeded)") : result.error().message;
}

TEST(ToolboxGuard, maps_exact_ids_only_and_reports_a_broken_map) {
  EXPECT_EQ(guard_error_of(device::require_local_device("dev")), device::kNotLocalDevice);
  map("dev", "SERIAL1");
  EXPECT_EQ(*device::require_local_device("dev"), "SERIAL1");
  EXPECT_EQ(guard_error_of(device::require_local_device("dev ")), device::kNotLocalDevice);
  EXPECT_EQ(guard_error_of(device::local_usb_serial("other")), device::kNotConnectedUsbPhone);
  EXPECT_EQ(*device::local_usb_serial("dev"), "SERIAL1");

  map("long", std::string(257, 'a'));
  EXPECT_EQ(guard_error_of(device::local_usb_serial("long")), device::kInvalidUsbSerial);
  map("edge", std::string(256, 'b'));
  EXPECT_TRUE(device::local_usb_serial("edge"));
  map("empty", "");
  EXPECT_EQ(guard_error_of(device::local_usb_serial("empty")), device::kInvalidUsbSerial);

  try {
    auto guard = device::local_device_map().lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(guard_error_of(device::require_local_device("dev")),
            device::kLocalDeviceMapUnavailable);
  EXPECT_EQ(guard_error_of(device::local_usb_serial("dev")), device::kLocalDeviceMapUnavailable);
  EXPECT_EQ(guard_error_of(device::ai_eligible_devices()), device::kLocalDeviceMapUnavailable);
}

TEST(ToolboxGuard, phone_paths_pass_only_inside_shared_storage_without_shell_meaning) {
  struct Case {
    std::string path;
    bool safe;
  };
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
  map("id-b", "S-B");
  map("id-a", "S-A");
  map("id-c", "S-C");
  map("id-blank", "S-BLANK");
  map("id-off", "S-OFF");
  seen("S-B", "device", "Pixel");
  seen("S-A", "device", "Pixel");
  seen("S-C", "device", "Galaxy");
  seen("S-BLANK", "device", "   ");
  seen("S-OFF", "unauthorized", "Aaa");
  seen("S-UNMAPPED", "device", "Aaa");
  auto eligible = device::ai_eligible_devices();
  ASSERT_TRUE(eligible) << eligible.error().message;
  std::vector<std::string> names;
  std::vector<std::string> ids;
  for (const auto& device : *eligible) {
    names.push_back(device.displayName);
    ids.push_back(device.deviceId);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Galaxy", "Pixel", "Pixel", "S-BLANK"}));
  EXPECT_EQ(ids.front(), "id-c");
  EXPECT_EQ(json::write_record(eligible->front()),
            "{\"deviceId\":\"id-c\",\"displayName\":\"Galaxy\"}");

  try {
    auto guard = device::current_device_registry().lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(guard_error_of(device::ai_eligible_devices()),
            device::kCurrentDeviceRegistryUnavailable);
}

TEST(ToolboxGuard, adb_status_reports_wireless_serials) {
  map("usb", "R58M123");
  map("wifi", "192.168.1.20:5555");
  EXPECT_EQ(json::write_record(*device::local_device_adb_status("usb")),
            "{\"serial\":\"R58M123\",\"wireless\":false}");
  EXPECT_EQ(json::write_record(*device::local_device_adb_status("wifi")),
            "{\"serial\":\"192.168.1.20:5555\",\"wireless\":true}");
  EXPECT_EQ(guard_error_of(device::local_device_adb_status("nope")), device::kNotLocalDevice);
}

TEST(ToolboxGuard, shell_command_checks_run_in_order_before_any_adb) {
  auto run = [](std::string id, std::vector<std::string> args) {
    return block_on(async::default_runtime(), run_local_adb_command(id, args));
  };
  const std::vector<std::string> bad_list(33, "shell");
  EXPECT_EQ(guard_error_of(run("nope", bad_list)), device::kNotLocalDevice);
  map("dev", "S1");
  struct Case {
    std::vector<std::string> args;
    std::string_view error;
  };
  const std::string uninitialized = "Kavro ADB endpoint is uninitialized";
  const Case cases[] = {
      {{}, kInvalidAdbArguments},
      {bad_list, kInvalidAdbArguments},
      {std::vector<std::string>(32, "shell"), uninitialized},
      {{"shell", std::string(1024, 'a')}, uninitialized},
      {{"shell", std::string(1025, 'a')}, kInvalidAdbArguments},
      {{"shell", ""}, kInvalidAdbArguments},
      {{"Shell", "ls\n"}, kInvalidAdbArguments},
      {{"shell", "a\tb;c"}, uninitialized},
      {{"shell", std::string("a\0b", 3)}, kInvalidAdbArguments},
      {{"Shell", "ls"}, kShellOnly},
      {{" shell", "ls"}, kShellOnly},
      {{"install", "x.apk"}, kShellOnly},
  };
  for (const auto& c : cases)
    EXPECT_EQ(guard_error_of(run("dev", c.args)), c.error) << c.args.size();
}

TEST(ToolboxGuard, power_actions_check_the_guard_and_the_adb_handle_before_the_action) {
  auto power = [](std::string id, std::string action) {
    return block_on(async::default_runtime(), local_device_power_action(id, action));
  };
  EXPECT_EQ(guard_error_of(power("nope", "dance")), device::kNotLocalDevice);
  map("dev", "S1");
  EXPECT_EQ(guard_error_of(power("dev", "dance")), "Kavro ADB endpoint is uninitialized");
  EXPECT_EQ(guard_error_of(block_on(async::default_runtime(), restart_local_adb_server())),
            "Kavro ADB endpoint is uninitialized");
}

} // namespace
} // namespace kavro::toolbox

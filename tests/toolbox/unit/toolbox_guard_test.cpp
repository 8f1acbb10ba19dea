/*
 * Pins the order in which the shell, power and server commands make their checks. The test devices
 * have no initialized ADB endpoint, so a call that passes the earlier checks ends with the
 * "uninitialized" error, and that text serves as proof of how far it came. Each test first calls
 * with an unmapped id, then maps "dev" to get beyond the device guard.
 */
#include "device/device_guard.hpp"
#include "tests/core/async/support.hpp"
#include "tests/device/device_guard_support.hpp"
#include "tests/device/local_devices_support.hpp"
#include "toolbox/detail/power_actions.hpp"
#include "toolbox/detail/shell_command.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace kavro::toolbox {
namespace {

using async::testing::block_on;
using device::testing::guard_error_of;
using device::testing::map;

TEST(ToolboxGuard, shell_command_checks_run_in_order_before_any_adb) {
  const device::LocalDevices devices = device::testing::test_local_devices();
  auto run = [&devices](std::string id, std::vector<std::string> args) {
    return block_on(async::default_runtime(), run_local_adb_command(devices, id, args));
  };
  // One entry over the limit of 32, so the call has two faults and the device guard must answer
  // first.
  const std::vector<std::string> bad_list(33, "shell");
  EXPECT_EQ(guard_error_of(run("nope", bad_list)), device::kNotLocalDevice);
  map(devices, "dev", "S1");
  struct Case {
    std::vector<std::string> args;
    std::string_view error;
  };
  const std::string uninitialized = "Kavro ADB endpoint is uninitialized";
  // "Shell" with a newline in a later argument gives the argument error, not kShellOnly, so the
  // contents are checked before the first word. That word must be exactly "shell", with neither
  // case nor spaces forgiven. A tab passes; a newline or NUL does not.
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
  const device::LocalDevices devices = device::testing::test_local_devices();
  auto power = [&devices](std::string id, std::string action) {
    return block_on(async::default_runtime(), local_device_power_action(devices, id, action));
  };
  EXPECT_EQ(guard_error_of(power("nope", "dance")), device::kNotLocalDevice);
  map(devices, "dev", "S1");
  // The unknown action goes unreported because the missing endpoint is met first.
  EXPECT_EQ(guard_error_of(power("dev", "dance")), "Kavro ADB endpoint is uninitialized");
  EXPECT_EQ(
      guard_error_of(block_on(async::default_runtime(), restart_local_adb_server(devices.adb()))),
      "Kavro ADB endpoint is uninitialized");
}

} // namespace
} // namespace kavro::toolbox

// What every device command answers when the phone's command fails, when it never answers and
// when the packaged adb is gone: each names its own step, the first two with adb's own words.
#include "tests/toolbox/simulator/toolbox_fixture.hpp"
#include "toolbox/detail/device_apps.hpp"
#include "toolbox/detail/device_files.hpp"
#include "toolbox/detail/power_actions.hpp"
#include "toolbox/detail/shell_command.hpp"

#include <functional>
#include <gmock/gmock.h>

namespace kavro::toolbox {
namespace {

using testing::error_of;
using testing::ToolboxSimulator;

// Builds one table of device commands as callables and runs the whole table through three kinds of
// failure, so each command's wording is stated once. The fixture builds the table anew for each
// test. Entries read the device map and the limits through the fixture when they are called, not
// when the table is made, so a test must break the phone or remove adb, and shorten the limits,
// before it calls them. expected() then joins an entry's prefix with adb's words.
struct FailureCase {
  const char* name;
  std::function<std::string()> error; // the command's error text, or "(succeeded)"
  // The text before adb's words: "" when adb's words stand alone; with `detail` off the text is
  // exactly this, adb's words dropped.
  std::string prefix;
  bool detail = true;
};

class ToolboxCommandFailures : public ToolboxSimulator {
protected:
  // Each lambda holds `this`, so an entry must not be kept past the fixture.
  std::vector<FailureCase> failure_cases() {
    return {
        {"shell",
         [this] { return error_of(run(run_local_adb_command(devices, "dev", echo, limits))); }, ""},
        {"activity",
         [this] { return error_of(run(query_local_current_activity(devices, "dev", limits))); },
         std::string(kActivityQueryFailed), false},
        {"apps", [this] { return error_of(run(list_local_device_apps(devices, "dev", limits))); },
         std::string(kListAppsFailed)},
        {"stop",
         [this] {
           return error_of(
               run(manage_local_device_app(devices, "dev", "a.b", "force_stop", limits)));
         },
         std::string(kForceStopFailed)},
        {"uninstall",
         [this] {
           return error_of(
               run(manage_local_device_app(devices, "dev", "a.b", "uninstall", limits)));
         },
         std::string(kUninstallFailed)},
        {"launch",
         [this] { return error_of(run(launch_local_device_app(devices, "dev", "a.b", limits))); },
         std::string(kLaunchFailed)},
        {"poweroff",
         [this] {
           return error_of(run(local_device_power_action(devices, "dev", "poweroff", limits)));
         },
         std::string(kPowerOffFailed)},
        {"folder",
         [this] {
           return error_of(run(list_local_device_files(devices, "dev", "/sdcard", limits)));
         },
         std::string(kListFolderFailed)},
        {"file info",
         [this] {
           return error_of(
               run(query_local_device_file_info(devices, "dev", "/sdcard/a.txt", limits)));
         },
         std::string(kFileInfoFailed)},
        {"preview",
         [this] {
           return error_of(run(read_local_device_image(devices, "dev", "/sdcard/a.png", limits)));
         },
         std::string(kImageSizeFailed)},
    };
  }

  // With "adb timed out", the shell entry has an empty prefix and gives just those words, the stop
  // entry gives its prefix, a colon and the words, and the activity entry gives its prefix alone.
  static std::string expected(const FailureCase& c, std::string_view adb_words) {
    if (!c.detail)
      return c.prefix;
    return c.prefix.empty() ? std::string(adb_words) : c.prefix + ": " + std::string(adb_words);
  }

  // A member rather than a local of failure_cases(), because the shell entry reads it after that
  // method has returned.
  std::vector<std::string> echo{"shell", "echo", "x"};
};

TEST_F(ToolboxCommandFailures, a_failing_phone_command_is_named_with_adbs_words) {
  auto phone = add_phone("dev");
  ASSERT_NE(phone, nullptr);
  // The file info and preview entries name these two paths; with both present, their failure
  // cannot be blamed on an absent file.
  ASSERT_TRUE(phone->files().write("/sdcard/a.txt", "a"));
  ASSERT_TRUE(phone->files().write("/sdcard/a.png", "p"));
  // The empty command name puts the fault on all shell commands at once, not on a single named
  // one.
  phone->set_shell_fault("", phonesim::Fault{.exit_code = 3});
  for (const auto& c : failure_cases()) {
    const std::string error = c.error();
    // More text may follow "adb failed", so only the start is compared. The entry without detail
    // is compared whole, which catches adb's words leaking into it.
    if (c.detail)
      EXPECT_THAT(error, ::testing::StartsWith(expected(c, "adb failed"))) << c.name;
    else
      EXPECT_EQ(error, c.prefix) << c.name;
  }
}

TEST_F(ToolboxCommandFailures, a_phone_that_never_answers_times_out_in_every_command) {
  auto phone = add_phone("dev");
  ASSERT_NE(phone, nullptr);
  phone->set_shell_fault("", phonesim::Fault{.stall = true});
  limits.device_run = std::chrono::milliseconds(300); // every run here is meant to time out
  for (const auto& c : failure_cases())
    EXPECT_EQ(c.error(), expected(c, "adb timed out")) << c.name;

  // Reboot goes to the phone as a service, not as a shell line, so it is not in the table and
  // needs a fault of its own.
  phone->clear_faults();
  phone->set_service_fault("reboot:", phonesim::Fault{.stall = true});
  EXPECT_EQ(error_of(run(local_device_power_action(devices, "dev", "reboot", limits))),
            std::string(kRebootFailed) + ": adb timed out");
}

TEST_F(ToolboxCommandFailures, a_missing_adb_is_named_before_the_phone_is_asked) {
  auto phone = add_phone("dev");
  ASSERT_NE(phone, nullptr);
  std::filesystem::remove(adb);
  // Cleared after the phone is added, so that shell lines from the set-up do not count in the last
  // check.
  phone->clear_record();
  for (const auto& c : failure_cases())
    EXPECT_EQ(c.error(), "adb binary missing: " + adb.string()) << c.name;
  EXPECT_EQ(error_of(run(local_device_power_action(devices, "dev", "reboot", limits))),
            "adb binary missing: " + adb.string());
  EXPECT_TRUE(phone->record().shell.empty());
}

} // namespace
} // namespace kavro::toolbox

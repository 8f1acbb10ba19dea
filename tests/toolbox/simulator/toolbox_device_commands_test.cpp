// The device commands on a simulated phone through the real adb server.
#include "device/device_guard.hpp"
#include "tests/toolbox/simulator/toolbox_fixture.hpp"
#include "toolbox/detail/device_apps.hpp"
#include "toolbox/detail/device_info.hpp"
#include "toolbox/detail/power_actions.hpp"
#include "toolbox/detail/shell_command.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>
#include <mutex>

namespace kavro::toolbox {
namespace {

using ::testing::HasSubstr;
using testing::ToolboxSimulator;

using testing::error_of;
// Runs the device commands against a simulated phone and checks both ends: the answer or error
// text the caller gets, and the shell lines or services the phone recorded. ran() looks for a
// whole line, so a longer command that merely contains the text does not count. Tests change the
// phone's answers between calls by editing its config, adding commands or setting faults, and
// these changes stay in force, so the order of steps within a test matters. Commands are awaited
// one at a time, except in the turn-taking test, which starts two together.
bool ran(const phonesim::Device& phone, std::string_view line) {
  // The record is taken once, so that both iterators belong to the same vector.
  const auto record = phone.record();
  return std::any_of(record.shell.begin(), record.shell.end(),
                     [&](const phonesim::ShellLine& shell) { return shell.line == line; });
}

TEST_F(ToolboxSimulator, shell_command_and_activity_come_from_the_phone) {
  auto phone = add_phone("dev");
  ASSERT_NE(phone, nullptr);
  // The double space does not survive: adb joins the arguments into one line, which the phone's
  // shell splits again, so `a  b` and `c` come back as `a b c`.
  std::vector<std::string> args{"shell", "echo", "a  b", "c"};
  auto echoed = run(run_local_adb_command(devices, "dev", args, limits));
  ASSERT_TRUE(echoed) << echoed.error().message;
  EXPECT_EQ(*echoed, "a b c\n");
  // What a succeeding command says on standard error is not its answer.
  phone->add_command("noisy", [](phonesim::CommandIo& io) {
    io.err("warning: noise\n");
    io.out("answer\n");
    return 0;
  });
  std::vector<std::string> noisy{"shell", "noisy"};
  EXPECT_EQ(*run(run_local_adb_command(devices, "dev", noisy, limits)), "answer\n");

  auto activity = run(query_local_current_activity(devices, "dev", limits));
  ASSERT_TRUE(activity) << activity.error().message;
  EXPECT_EQ(*activity, "mCurrentFocus=Window{1f0 u0 com.kavro.demo/com.kavro.demo.Main}");

  // With no focus line in the window dump, the answer falls back to the resumed activity in the
  // activity dump.
  phone->edit_config([](phonesim::DeviceConfig& config) { config.window_dump = "none\n"; });
  activity = run(query_local_current_activity(devices, "dev", limits));
  ASSERT_TRUE(activity) << activity.error().message;
  EXPECT_EQ(*activity, "mResumedActivity: ActivityRecord{2a u0 com.kavro.demo/.Main t9}");

  // The window dump is still "none" from the step before, so now neither source names an activity.
  // That is a different error from the one below, where the query itself fails.
  phone->edit_config([](phonesim::DeviceConfig& config) { config.activity_dump = "\n"; });
  EXPECT_EQ(error_of(run(query_local_current_activity(devices, "dev", limits))),
            kActivityUnavailable);
  phone->set_shell_fault("dumpsys", phonesim::Fault{.exit_code = 1});
  EXPECT_EQ(error_of(run(query_local_current_activity(devices, "dev", limits))),
            kActivityQueryFailed);
}

TEST_F(ToolboxSimulator, apps_are_listed_stopped_uninstalled_and_launched) {
  phonesim::DeviceConfig config;
  // Added to the default packages, so com.kavro.demo stays installed beside it. The second field
  // is left empty, and launching this package is answered with kCannotLaunch although it is
  // listed.
  config.packages["com.kavro.nolauncher"] = {"/data/app/x/base.apk", std::nullopt};
  auto phone = add_phone("dev", config);
  ASSERT_NE(phone, nullptr);

  auto listed = run(list_local_device_apps(devices, "dev", limits));
  ASSERT_TRUE(listed) << listed.error().message;
  EXPECT_EQ(*listed, (std::vector<std::string>{"com.kavro.demo", "com.kavro.nolauncher"}));

  auto stopped =
      run(manage_local_device_app(devices, "dev", "com.kavro.demo", "force_stop", limits));
  EXPECT_EQ(*stopped, "已向当前设备发送停止应用命令：com.kavro.demo");
  EXPECT_TRUE(ran(*phone, "am force-stop com.kavro.demo"));

  auto launched = run(launch_local_device_app(devices, "dev", "com.kavro.demo", limits));
  EXPECT_EQ(*launched, "已在当前设备启动：com.kavro.demo");
  EXPECT_EQ(error_of(run(launch_local_device_app(devices, "dev", "com.kavro.nolauncher", limits))),
            kCannotLaunch);

  // Uninstalling comes after stopping and launching because both of those need the app to be
  // installed.
  auto removed =
      run(manage_local_device_app(devices, "dev", "com.kavro.demo", "uninstall", limits));
  ASSERT_TRUE(removed) << removed.error().message;
  EXPECT_EQ(*removed, "已从当前设备卸载：com.kavro.demo");
  EXPECT_EQ(*run(list_local_device_apps(devices, "dev", limits)),
            std::vector<std::string>{"com.kavro.nolauncher"});
  // A second uninstall fails on the phone: adb reports the failure.
  EXPECT_THAT(
      error_of(run(manage_local_device_app(devices, "dev", "com.kavro.demo", "uninstall", limits))),
      HasSubstr(kUninstallFailed));

  // The action is spelled `force_stop`; the shell command's own hyphenated spelling is refused.
  EXPECT_EQ(error_of(run(
                manage_local_device_app(devices, "dev", "com.kavro.demo", "force-stop", limits))),
            kUnsupportedAppAction);
  // This call and the next fix the order of the checks. With package, device and action all wrong,
  // the package name is reported; with a valid package, the unknown device is reported before the
  // unsupported action "x".
  EXPECT_EQ(error_of(run(manage_local_device_app(devices, "nope", "bad name", "x", limits))),
            kInvalidPackage);
  EXPECT_EQ(error_of(run(manage_local_device_app(devices, "nope", "com.a", "x", limits))),
            device::kNotLocalDevice);
}

TEST_F(ToolboxSimulator, every_device_command_reports_a_failing_and_a_hanging_phone) {
  auto phone = add_phone("dev");
  ASSERT_NE(phone, nullptr);
  phone->set_shell_fault("", phonesim::Fault{.exit_code = 3});
  std::vector<std::string> args{"shell", "echo", "x"};
  EXPECT_THAT(error_of(run(run_local_adb_command(devices, "dev", args, limits))),
              HasSubstr("adb failed"));
  EXPECT_THAT(error_of(run(list_local_device_apps(devices, "dev", limits))),
              HasSubstr("查询设备应用失败: adb failed"));
  EXPECT_THAT(error_of(run(local_device_power_action(devices, "dev", "poweroff", limits))),
              HasSubstr("关机失败（当前设备/ROM可能不支持）: adb failed"));

  // The exit-code fault must go first, so that the stall alone decides the results below.
  phone->clear_faults();
  phone->set_shell_fault("", phonesim::Fault{.stall = true});
  limits.device_run = std::chrono::milliseconds(300); // every run below is meant to time out
  struct Case {
    const char* name;
    // One result type for the whole table, so that the loop can treat the entries alike.
    std::function<Result<std::string>()> call;
    std::string expected;
  };
  const Case cases[] = {
      {"shell", [&] { return run(run_local_adb_command(devices, "dev", args, limits)); },
       "adb timed out"},
      {"apps",
       [&]() -> Result<std::string> {
         // A list of apps does not fit the table's type, so only its error is passed on. An
         // unexpected success becomes an empty string, which the comparison below then fails.
         auto listed = run(list_local_device_apps(devices, "dev", limits));
         if (!listed)
           return fail(listed.error());
         return std::string();
       },
       "查询设备应用失败: adb timed out"},
      {"stop",
       [&] { return run(manage_local_device_app(devices, "dev", "a.b", "force_stop", limits)); },
       "停止应用失败: adb timed out"},
      {"launch", [&] { return run(launch_local_device_app(devices, "dev", "a.b", limits)); },
       "启动应用失败: adb timed out"},
      {"poweroff",
       [&] { return run(local_device_power_action(devices, "dev", "poweroff", limits)); },
       "关机失败（当前设备/ROM可能不支持）: adb timed out"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of(c.call()), c.expected) << c.name;
}

TEST_F(ToolboxSimulator, device_information_reads_every_item_and_fails_only_on_the_state) {
  auto phone = add_phone("dev");
  ASSERT_NE(phone, nullptr);
  phone->set_property("ro.product.brand", "Kavro");
  phone->set_property("ro.product.model", "Sim Phone");
  phone->set_property("ro.build.version.release", "14");
  auto info = run(query_local_device_info(devices, "dev", limits));
  ASSERT_TRUE(info) << info.error().message;
  const std::string serial = phone->emulator_serial();
  // The record is compared as text, so the key order counts: the keys stand in alphabetical order.
  // Width and height are numbers taken from "Physical size: 1080x2400", while the battery level
  // stays a string.
  EXPECT_EQ(json::write_record(*info),
            "{\"adbState\":\"device\",\"androidVersion\":\"14\",\"battery\":\"85\","
            "\"brand\":\"Kavro\",\"height\":2400,\"ip\":\"127.0.0.2\",\"model\":\"Sim Phone\","
            "\"networkInterface\":\"wlan0\",\"networkType\":\"Wi-Fi\","
            "\"resolution\":\"Physical size: 1080x2400\",\"serial\":\"" +
                serial + "\",\"width\":1080}");
  EXPECT_TRUE(ran(*phone, "ip -o -4 addr show dev 'wlan0' scope global"));

  // A route through an interface whose name has shell meaning reaches the shell quoted.
  phone->edit_config([](phonesim::DeviceConfig& config) {
    // The interface is the word after `dev`, up to the next space, so the semicolon belongs to the
    // name: `wl;reboot`.
    config.ip_route = "default via 10.0.0.1 dev wl;reboot proto dhcp\n";
    config.battery_level = "";
  });
  phone->set_shell_fault("wm", phonesim::Fault{.exit_code = 1});
  info = run(query_local_device_info(devices, "dev", limits));
  // Three items have gone bad at once, yet the query succeeds. An address or a resolution that
  // cannot be read is absent, an empty battery level stays an empty string, and an interface of
  // unknown kind gets the text for unknown.
  ASSERT_TRUE(info) << info.error().message;
  EXPECT_EQ(info->networkInterface, "wl;reboot");
  EXPECT_FALSE(info->ip.has_value());
  EXPECT_EQ(info->networkType, "未知");
  EXPECT_EQ(info->battery, "");
  EXPECT_FALSE(info->resolution.has_value());
  EXPECT_FALSE(info->width.has_value());
  EXPECT_TRUE(ran(*phone, "ip -o -4 addr show dev 'wl;reboot' scope global"));
  EXPECT_FALSE(ran(*phone, "reboot proto dhcp"));
}

TEST_F(ToolboxSimulator, a_state_query_that_hangs_fails_the_device_information) {
  auto phone = add_phone("dev");
  ASSERT_NE(phone, nullptr);
  // get-state is answered by the server itself; a phone gone offline leaves it failing.
  phone.reset();
  auto info = run(query_local_device_info(devices, "dev", limits));
  ASSERT_FALSE(info);
  EXPECT_THAT(info.error().message, ::testing::StartsWith("adb"));
}

TEST_F(ToolboxSimulator, commands_for_one_phone_take_turns) {
  auto phone = add_phone("dev");
  ASSERT_NE(phone, nullptr);
  auto marks = std::make_shared<std::vector<std::string>>();
  auto guard = std::make_shared<std::mutex>();
  // The handler holds its own shares of the marks and the mutex, so it does not depend on the
  // test's locals while the phone keeps it.
  phone->add_command("mark", [marks, guard](phonesim::CommandIo& io) {
    {
      std::lock_guard lock(*guard);
      marks->push_back("start " + io.args()[1]);
    }
    // The mutex is free during this wait, so an overlapping command could write its own start
    // here. Holding it across the wait would force the very order the test wants to see.
    io.wait_for(std::chrono::milliseconds(200));
    std::lock_guard lock(*guard);
    marks->push_back("end " + io.args()[1]);
    return 0;
  });
  // Both in flight at once on the runtime; only the broker orders them.
  auto executor = async::default_runtime().executor();
  // Named vectors rather than temporaries, so that the arguments live until both runs have ended,
  // even if a coroutine refers to them.
  std::vector<std::string> a{"shell", "mark", "a"};
  std::vector<std::string> b{"shell", "mark", "b"};
  auto first = boost::asio::co_spawn(executor, run_local_adb_command(devices, "dev", a, limits),
                                     boost::asio::use_future);
  auto second = boost::asio::co_spawn(executor, run_local_adb_command(devices, "dev", b, limits),
                                      boost::asio::use_future);
  // Both results are collected before anything is asserted, so a failing check cannot leave the
  // test while a command still runs.
  const std::pair done{first.get().has_value(), second.get().has_value()};
  EXPECT_TRUE(done.first && done.second);
  std::lock_guard lock(*guard);
  // Overlapping runs would give start a, start b, end a, end b, where the second mark is not an
  // end. The count guards the indexes below.
  ASSERT_EQ(marks->size(), 4u);
  // Whichever ran first ended before the other started.
  EXPECT_EQ((*marks)[0].substr(6), (*marks)[1].substr(4));
  EXPECT_TRUE((*marks)[1].starts_with("end "));
  // The offsets cut off "start " (6 characters) and "end " (4), so "start b" and "end b" both
  // leave "b".
  EXPECT_EQ((*marks)[2].substr(6), (*marks)[3].substr(4));
}

TEST_F(ToolboxSimulator, power_actions_reach_the_phone) {
  auto phone = add_phone("dev");
  ASSERT_NE(phone, nullptr);
  // Actions are matched exactly: neither another case nor a trailing space is forgiven.
  EXPECT_EQ(error_of(run(local_device_power_action(devices, "dev", "Reboot", limits))),
            kUnsupportedPowerAction);
  EXPECT_EQ(error_of(run(local_device_power_action(devices, "dev", "reboot ", limits))),
            kUnsupportedPowerAction);
  EXPECT_EQ(*run(local_device_power_action(devices, "dev", "poweroff", limits)), kPowerOffSent);
  EXPECT_TRUE(ran(*phone, "reboot -p"));
  EXPECT_EQ(*run(local_device_power_action(devices, "dev", "reboot", limits)), kRebootSent);
  // Power-off is a shell line, `reboot -p`, but a reboot is a service request, so it is looked for
  // among the services and not with ran().
  const auto services = phone->record().services;
  EXPECT_TRUE(std::any_of(services.begin(), services.end(),
                          [](const std::string& s) { return s.starts_with("reboot:"); }));
}

} // namespace
} // namespace kavro::toolbox

#include "shell/commands/shell_commands.hpp"
#include "shell/runtime_profile.hpp"
#include "tests/app/desktop_fixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kavro::testing {
namespace {

using namespace std::chrono_literals;

using DesktopStart = DesktopTest;

TEST_F(DesktopStart, shows_its_window_writes_the_runtime_files_and_answers_the_page) {
  auto run = start();
  X11Display display;
  ASSERT_TRUE(display.wait_for_window(kMainWindowTitle)) << "no main window";
  ASSERT_TRUE(wait_until_ready()) << "the page never reported itself ready";

  // The page's app_version call came back through the bridge: it titles itself with the answer.
  const std::string expected_title = "\"title\": \"Kavro " + shell::kAppVersion.to_string() + "\"";
  EXPECT_TRUE(eventually_seen([&] {
    return page_listing().find(expected_title) != std::string::npos;
  })) << page_listing();
  EXPECT_EQ(read_file(runtime_root / "config/runtime-identity.json"),
            shell::built_in_runtime_profile_text());
  const std::string paths_text = log_file("isolation-paths.json");
  EXPECT_EQ(log_file("isolation-paths-" + std::to_string(run->pid()) + ".json"), paths_text);
  const auto paths = nlohmann::json::parse(paths_text);
  EXPECT_EQ(paths.at("pid"), run->pid());
  EXPECT_EQ(paths.at("webview"), (runtime_root / "cache/webview").string());
  EXPECT_EQ(paths.at("adbExecutable"),
            (program.parent_path() / "vendor/platform-tools/adb").string());
  EXPECT_TRUE(std::filesystem::is_directory(runtime_root / "cache/webview"));

  const auto ready = nlohmann::json::parse(log_file("frontend-ready.json"));
  EXPECT_EQ(ready.at("frontendReady"), true);
  EXPECT_EQ(ready.at("nativeBridgeReady"), true);
  EXPECT_EQ(ready.at("pid"), run->pid());

  // A record for whoever reads the log, taken last so that the status line, which changes once
  // the ready report has been answered, has had the checks' time to paint; nothing depends on it.
  screenshot();
  EXPECT_TRUE(run->running());
  run->terminate();
}

TEST_F(DesktopStart, a_local_device_map_that_does_not_read_stops_the_start) {
  std::filesystem::create_directories(runtime_root);
  write_file(runtime_root / "local-device-map.json", "{\"dev\":7}");
  auto run = start();
  const auto status = run->wait_exit();
  ASSERT_TRUE(status.has_value()) << "the program kept running";
  EXPECT_NE(*status, 0);
  EXPECT_THAT(read_file(log_path()),
              ::testing::HasSubstr("Kavro启动失败invalid type: integer `7`, expected a string"));
  EXPECT_FALSE(has_log_file("frontend-ready.json"));
}

} // namespace
} // namespace kavro::testing

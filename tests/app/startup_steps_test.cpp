// The set-up's steps as the program takes them, watched by a probe loaded into it
// (fault/startup_probe.cpp): the main window is shown before the device map is read, and a
// thread that cannot be created stops the start with the step's text, through the shell's own
// orderly end.
#include "tests/app/desktop_fixture.hpp"
#include "tests/support/build_paths.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kavro::testing {
namespace {

class StartupSteps : public DesktopTest {
protected:
  void SetUp() override {
    DesktopTest::SetUp();
    environment["LD_PRELOAD"] = (binary_dir() / "tests/app/libkavro_startup_probe.so").string();
    environment["KAVRO_PROBE_LOG"] = probe_log().string();
  }
  std::filesystem::path probe_log() const { return temp / "probe.log"; }

  // The exit status of a start that ends by itself, and what it printed.
  std::pair<std::optional<int>, std::string> failed_start() {
    auto run = start();
    const auto status = run->wait_exit();
    return {status, read_file(log_path())};
  }
};

TEST_F(StartupSteps, the_main_window_is_shown_before_the_device_map_is_read) {
  std::filesystem::create_directories(runtime_root);
  write_file(runtime_root / "local-device-map.json", "{\"dev\":7}");
  const auto [status, output] = failed_start();
  EXPECT_EQ(status, 101);
  EXPECT_THAT(output, ::testing::HasSubstr("Kavro启动失败invalid type: integer `7`"));
  EXPECT_THAT(read_file(probe_log()), ::testing::HasSubstr("mapped")) << "no window was shown";
}

TEST_F(StartupSteps, a_process_tree_that_cannot_be_made_is_a_failed_job_creation) {
  environment["KAVRO_PROBE_REFUSE_THREAD"] = "ProcessTree5start";
  const auto [status, output] = failed_start();
  EXPECT_EQ(status, 101);
  EXPECT_THAT(output, ::testing::HasSubstr("Kavro启动失败Kavro job creation failed\n"));
  EXPECT_FALSE(has_log_file("frontend-ready.json"));
}

TEST_F(StartupSteps, a_listener_thread_that_cannot_start_ends_the_start_in_order) {
  environment["KAVRO_PROBE_REFUSE_THREAD"] = "spawn_single_instance_listener";
  const auto [status, output] = failed_start();
  EXPECT_EQ(status, 101);
  EXPECT_THAT(output, ::testing::HasSubstr("Kavro启动失败Resource temporarily unavailable\n"));
  // The shell let go of the instance address: the next start runs.
  environment.erase("KAVRO_PROBE_REFUSE_THREAD");
  auto run = start();
  EXPECT_TRUE(wait_until_ready()) << "the next start never became ready";
  run->terminate();
}

} // namespace
} // namespace kavro::testing

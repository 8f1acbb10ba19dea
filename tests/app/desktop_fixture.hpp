#pragma once

// A desktop test: a copy of the real kavro executable installed outside the checkout (so it runs
// in the installed mode) with its packaged adb beside it, a fresh home and data folder, the
// display of the test (xvfb-run), the network namespace of the test (tests/app/gui-run), and a
// screenshot of the whole screen saved under the build's Testing/gui folder.

#include "tests/app/program_run.hpp"
#include "tests/app/x11_display.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/temp_folder.hpp"
#include "tests/support/waiting.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace kavro::testing {

inline constexpr std::string_view kMainWindowTitle = "Kavro";
inline constexpr std::string_view kExitQuestionTitle = "确认退出？";
// Chromium's remote debugging endpoint, inside the test's own network namespace.
inline constexpr int kDebuggingPort = 9339;

// Whether `predicate` comes to hold within the hang limit. What a desktop test waits for is
// asked of the X server, the page or /proc, each dearer than a look at memory: every 50 ms.
template <class Predicate> bool eventually_seen(Predicate predicate) {
  return eventually(std::move(predicate), kHang, std::chrono::milliseconds(50));
}

class DesktopTest : public ::testing::Test {
protected:
  void SetUp() override {
    become_subreaper();
    program = temp / "opt/kavro/kavro";
    std::filesystem::create_directories(program.parent_path() / "vendor/platform-tools");
    std::filesystem::copy_file(built_program(), program);
    std::filesystem::copy_file(kavro::testing::vendor_dir() / "platform-tools/adb",
                               program.parent_path() / "vendor/platform-tools/adb");
    runtime_root = temp / "data/Kavro";
    environment = {
        {"PATH", "/usr/local/bin:/usr/bin:/bin"},
        {"HOME", (temp / "home").string()},
        {"XDG_DATA_HOME", (temp / "data").string()},
        {"XDG_CONFIG_HOME", (temp / "home/.config").string()},
        {"XDG_CACHE_HOME", (temp / "home/.cache").string()},
        {"LANG", "C.UTF-8"},
        // The engine's own temporary folders (its single-instance socket among them) go with the
        // test's folder.
        {"TMPDIR", (temp / "tmp").string()},
        // The engine's sandbox cannot run as root; the tests run as root in CI.
        {"QTWEBENGINE_DISABLE_SANDBOX", "1"},
        {"QTWEBENGINE_REMOTE_DEBUGGING", "127.0.0.1:" + std::to_string(kDebuggingPort)},
    };
    for (const char* name : {"DISPLAY", "XAUTHORITY"}) {
      if (const char* value = std::getenv(name))
        environment[name] = value;
    }
    std::filesystem::create_directories(temp / "home");
    std::filesystem::create_directories(temp / "data");
    std::filesystem::create_directories(temp / "tmp");
  }

  // The build of the program the test installs: the shipped one unless a test says otherwise.
  virtual std::filesystem::path built_program() const { return kavro::testing::program_path(); }

  void TearDown() override {
    if (HasFailure() && std::filesystem::exists(log_path())) {
      std::cerr << "program output:\n" << read_file(log_path()) << '\n';
    }
  }

  std::filesystem::path log_path() const { return temp / "kavro.log"; }

  std::unique_ptr<ProgramRun> start(const std::vector<std::string>& arguments = {}) {
    return std::make_unique<ProgramRun>(program, arguments, environment, log_path());
  }

  std::string log_file(std::string_view name) const {
    return read_file(runtime_root / "logs" / name);
  }
  bool has_log_file(std::string_view name) const {
    return std::filesystem::exists(runtime_root / "logs" / name);
  }

  // The page's title as the engine's debugging endpoint lists it; the page sets it once its
  // app_version call has been answered.
  static std::string page_listing() {
    return capture_output({"curl", "-s", "--max-time", "2",
                           "http://127.0.0.1:" + std::to_string(kDebuggingPort) + "/json"});
  }

  // Waits until the page has been answered app_version and has reported itself ready.
  bool wait_until_ready() {
    return eventually_seen([this] { return has_log_file("frontend-ready.json"); });
  }

  // Saves the screen as <test name>.png in the test log folder; the path is printed.
  void screenshot(std::string_view label = {}) {
    const auto folder = kavro::testing::binary_dir() / "Testing/gui";
    std::filesystem::create_directories(folder);
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    if (!label.empty())
      name += "-" + std::string(label);
    const auto file = folder / (name + ".png");
    capture_output({"import", "-window", "root", file.string()});
    std::cout << "screenshot: " << file.string() << std::endl;
  }

  TempFolder temp;
  std::filesystem::path program;
  std::filesystem::path runtime_root;
  std::map<std::string, std::string> environment;
};

} // namespace kavro::testing

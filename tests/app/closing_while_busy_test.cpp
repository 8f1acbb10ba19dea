// Closing the program while a command still waits on a held lock, a child process of its
// inspection blocked on it: the page's serial commands were answered meanwhile, no page that is
// gone is answered, and the program ends cleanly.
#include "app/desktop_fixture.hpp"
#include "app/devtools_page.hpp"

#include <algorithm>
#include <array>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <string_view>
#include <sys/file.h>
#include <unistd.h>

namespace kavro::testing {
namespace {

// What the C++ runtime, the allocator and the sanitizers print when a process breaks.
constexpr std::array<std::string_view, 7> kBreakage = {
    "AddressSanitizer", "runtime error:", "terminate called",          "double free or corruption",
    "free(): ",         "malloc(): ",     "pure virtual method called"};

constexpr std::string_view kProjectId = "0d6f5a4e-8b1c-4e2f-9a3d-7c5b6e4f1a20";

class ClosingWhileBusy : public DesktopTest {
protected:
  void SetUp() override {
    DesktopTest::SetUp();
    // The AI capability report inspects the packaged FFmpeg on the blocking pool; this one
    // waits for a lock the test holds until the program's own limit on the inspection kills it.
    const auto ffmpeg = program.parent_path() / "vendor/ffmpeg/ffmpeg";
    std::filesystem::create_directories(ffmpeg.parent_path());
    write_file(ffmpeg, "#!/bin/sh\nexec /usr/bin/flock '" + lock_file().string() + "' true\n");
    std::filesystem::permissions(ffmpeg, std::filesystem::perms::owner_all);
    lock_fd = ::open(lock_file().c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    ASSERT_GE(lock_fd, 0);
    ASSERT_EQ(::flock(lock_fd, LOCK_EX), 0);
  }
  void TearDown() override {
    if (lock_fd >= 0)
      ::close(lock_fd);
    DesktopTest::TearDown();
  }

  std::filesystem::path lock_file() const { return temp / "held.lock"; }

  // Whether the inspection still waits on the lock, as a child of the program.
  bool inspection_waiting(pid_t program_pid) {
    const auto below = live_descendants(program_pid);
    return std::ranges::any_of(below, [](pid_t child) { return command_name(child) == "flock"; });
  }

  static std::string project_args() {
    const nlohmann::json project = {{"id", kProjectId},
                                    {"title", "queued behind"},
                                    {"brief", ""},
                                    {"topic", ""},
                                    {"audience", ""},
                                    {"style", ""},
                                    {"createdAt", "2026-12-01T00:00:00+00:00"},
                                    {"updatedAt", "2026-12-01T00:00:00+00:00"},
                                    {"scenes", nlohmann::json::array()},
                                    {"assistantMessages", nlohmann::json::array()}};
    return nlohmann::json{{"project", project}}.dump();
  }

  int lock_fd = -1;
};

TEST_F(ClosingWhileBusy, a_command_waiting_on_a_held_lock_ends_with_the_program_cleanly) {
  auto run = start();
  X11Display display;
  ASSERT_TRUE(display.wait_for_window(kMainWindowTitle));
  ASSERT_TRUE(wait_until_ready());
  {
    DevToolsPage page(kDebuggingPort);
    page.start_call("ai_capabilities", "{}");
    ASSERT_TRUE(eventually_seen([&] { return inspection_waiting(run->pid()); }))
        << "the inspection never started";
    // A serial command sent after it does not wait for the inspection.
    ASSERT_EQ(page.call("ai_save_project", project_args()).rfind("ok ", 0), 0u);
    EXPECT_TRUE(std::filesystem::exists(runtime_root / "KavroProjects" / kProjectId));
  }

  display.request_close(display.find_window(kMainWindowTitle).value_or(0));
  auto question = display.wait_for_window(kExitQuestionTitle);
  ASSERT_TRUE(question) << "closing asked nothing";
  display.set_focus(*question);
  display.press_key("Return");
  ASSERT_TRUE(eventually_seen([&] { return !display.find_window(kMainWindowTitle); }));

  EXPECT_EQ(run->wait_exit(), 0);
  const std::string output = read_file(log_path());
  for (std::string_view mark : kBreakage)
    EXPECT_EQ(output.find(mark), std::string::npos) << "the program's output has " << mark;
}

} // namespace
} // namespace kavro::testing

// Closing the program while commands still wait. A command whose inspection waits on a held lock
// holds up no serial command meanwhile, and the program ends cleanly. A command that never
// returns is left behind after a short limit, nothing queued behind it runs, no page that is gone
// is answered, and a start meanwhile waits for the end and opens its own window.
#include "tests/app/desktop_fixture.hpp"
#include "tests/app/devtools_page.hpp"
#include "tests/support/loopback_connections.hpp"

#include <algorithm>
#include <array>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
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

// The arguments of `ai_save_project` for an empty project.
std::string project_save_args(std::string_view id, std::string_view title) {
  const nlohmann::json project = {{"id", id},
                                  {"title", title},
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
    ASSERT_EQ(page.call("ai_save_project", project_save_args(kProjectId, "beside")).rfind("ok ", 0),
              0u);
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

// A command that never returns, as on a disk that stopped answering: the program's own probe
// makes every opening of the project's folder wait (tests/app/fault/startup_probe.cpp).
class ClosingWithAHungCommand : public DesktopTest {
protected:
  static constexpr std::string_view kHungProject = "5b2e7c1d-9f3a-4e6b-8c0d-2a4f6e8b1c3d";

  void SetUp() override {
    DesktopTest::SetUp();
    environment["LD_PRELOAD"] = (binary_dir() / "tests/app/libkavro_startup_probe.so").string();
    environment["KAVRO_PROBE_HANG_OPEN"] = std::string(kHungProject);
    environment["KAVRO_PROBE_LOG"] = probe_log().string();
  }

  std::filesystem::path probe_log() const { return temp / "probe.log"; }
  bool command_hung() const {
    return std::filesystem::exists(probe_log()) &&
           read_file(probe_log()).find("hung") != std::string::npos;
  }

  // Sends the save that never returns and waits until it hangs on the serial lane.
  void hang_a_command() {
    DevToolsPage page(kDebuggingPort);
    page.start_call("ai_save_project", project_save_args(kHungProject, "on a disk that stopped"));
    ASSERT_TRUE(eventually_seen([&] { return command_hung(); })) << "the save never hung";
  }

  // Answers Yes to the exit question of the window and waits until the window has gone.
  void close_with_yes(X11Display& display) {
    display.request_close(display.find_window(kMainWindowTitle).value_or(0));
    auto question = display.wait_for_window(kExitQuestionTitle);
    ASSERT_TRUE(question) << "closing asked nothing";
    display.set_focus(*question);
    display.press_key("Return");
    ASSERT_TRUE(eventually_seen([&] { return !display.find_window(kMainWindowTitle); }));
  }

  // Starts the program and closes it while a command hangs: it stays closing until
  // end_the_close(), however slow the machine. The starts after it hang no command.
  void start_a_long_close(X11Display& display, std::unique_ptr<ProgramRun>& run) {
    environment["KAVRO_PROBE_RELEASE"] = release_file().string();
    environment["KAVRO_COMMAND_GRACE_MS"] = std::to_string(kHang.count());
    run = start();
    ASSERT_TRUE(display.wait_for_window(kMainWindowTitle));
    ASSERT_TRUE(wait_until_ready());
    hang_a_command();
    close_with_yes(display);
    ASSERT_TRUE(run->running());
    environment.erase("KAVRO_PROBE_HANG_OPEN");
    // The starts after it wait for its end for as long as the test takes to end it.
    environment["KAVRO_INSTANCE_CLOSING_MS"] = std::to_string(kGenerousLimit.count());
  }
  void end_the_close() { write_file(release_file(), ""); }
  std::filesystem::path release_file() const { return temp / "release"; }
};

// Yes to the exit question while a command never returns: the program leaves that command
// behind after its own short limit and ends with 0, nothing queued behind it runs, and no child
// of it lives on.
TEST_F(ClosingWithAHungCommand, the_program_ends_after_its_limit_and_takes_its_children) {
  auto run = start();
  X11Display display;
  ASSERT_TRUE(display.wait_for_window(kMainWindowTitle));
  ASSERT_TRUE(wait_until_ready());
  std::vector<pid_t> children;
  ASSERT_TRUE(eventually_seen([&] {
    children = live_descendants(run->pid());
    return std::ranges::any_of(children, [](pid_t child) { return command_name(child) == "adb"; });
  })) << "no private ADB server among the program's children";
  hang_a_command();
  {
    DevToolsPage page(kDebuggingPort);
    // Behind the hung save in the project store's order. The page's calls reach the shell in the
    // order sent, so once the inline call behind it has answered, the save is queued.
    page.start_call("ai_save_project", project_save_args(kProjectId, "queued behind"));
    ASSERT_EQ(page.call("app_version", "{}").rfind("ok ", 0), 0u);
  }

  close_with_yes(display);
  EXPECT_EQ(run->wait_exit(), 0) << "the program waited for a command that never returns";
  EXPECT_FALSE(std::filesystem::exists(runtime_root / "KavroProjects" / kProjectId))
      << "a command queued behind the hung one ran";
  EXPECT_TRUE(eventually_seen([] { return reap_and_list_children().empty(); }))
      << "a child outlived the program";
  for (pid_t child : children)
    EXPECT_FALSE(is_alive(child)) << "process " << child << " (" << command_name(child) << ")";
  const std::string output = read_file(log_path());
  for (std::string_view mark : kBreakage)
    EXPECT_EQ(output.find(mark), std::string::npos) << "the program's output has " << mark;
}

// The port of the instance address (127.0.0.1:45841).
constexpr std::uint16_t kInstancePort = 45841;

// Whether the process has a connection to the instance address open: a start that sent its
// request and waits for the copy holding the address.
bool connected_to_instance_address(pid_t pid) {
  return !loopback_connections(pid, kInstancePort).empty();
}

// A start while the program is still closing (its command has not returned yet): the newcomer
// neither ends with nothing nor runs beside it, but waits for its end and then opens its own
// window.
TEST_F(ClosingWithAHungCommand, a_start_while_the_program_closes_waits_and_opens_its_own_window) {
  X11Display display;
  std::unique_ptr<ProgramRun> first;
  ASSERT_NO_FATAL_FAILURE(start_a_long_close(display, first));

  ProgramRun second(program, {}, environment, temp / "second.log");
  EXPECT_TRUE(eventually_seen([&] { return connected_to_instance_address(second.pid()); }))
      << "the second start does not wait for the closing copy";
  EXPECT_TRUE(second.running()) << "the second start ended while the first was closing";
  EXPECT_FALSE(display.find_window(kMainWindowTitle)) << "a window beside a closing copy";

  end_the_close();
  EXPECT_EQ(first->wait_exit(), 0);
  EXPECT_TRUE(display.wait_for_window(kMainWindowTitle)) << "the second start opened no window";
  EXPECT_TRUE(second.running());
  screenshot("second");
  if (HasFailure())
    std::cerr << "second program's output:\n" << read_file(temp / "second.log") << '\n';
}

// A close that takes longer than a start waits for the copy holding the address to answer: the
// starts meanwhile wait for the end however long it takes, and then one opens its window and
// the other hands over to it.
TEST_F(ClosingWithAHungCommand,
       starts_during_a_close_longer_than_their_answer_wait_end_in_a_window) {
  X11Display display;
  std::unique_ptr<ProgramRun> first;
  ASSERT_NO_FATAL_FAILURE(start_a_long_close(display, first));

  constexpr auto kAnswerWait = std::chrono::milliseconds(1000);
  environment["KAVRO_INSTANCE_ANSWER_MS"] = std::to_string(kAnswerWait.count());
  std::vector<std::unique_ptr<ProgramRun>> starts;
  std::vector<ConnectionWatch> waits;
  for (std::string_view log : {"second.log", "third.log"}) {
    starts.push_back(
        std::make_unique<ProgramRun>(program, std::vector<std::string>{}, environment, temp / log));
    waits.emplace_back(starts.back()->pid(), kInstancePort);
  }
  // Each holds a connection open for twice its answer wait: past where a start that waited only
  // for an answer would have given up.
  for (std::size_t i = 0; i < starts.size(); ++i) {
    EXPECT_TRUE(eventually_seen(
        [&] { return !starts[i]->running() || waits[i].open_for(2 * kAnswerWait) > 0; }));
    EXPECT_TRUE(starts[i]->running()) << "start " << i << " ended while the first was closing";
  }
  EXPECT_FALSE(display.find_window(kMainWindowTitle)) << "a window beside a closing copy";

  end_the_close();
  EXPECT_EQ(first->wait_exit(), 0);
  EXPECT_TRUE(display.wait_for_window(kMainWindowTitle)) << "no start opened a window";
  EXPECT_TRUE(eventually_seen([&] {
    return std::ranges::count_if(starts, [](const auto& run) { return run->running(); }) == 1;
  })) << "not exactly one start runs the program";
  for (auto& run : starts) {
    if (!run->running())
      EXPECT_EQ(run->wait_exit(), 0);
  }
  screenshot("after");
  if (HasFailure()) {
    for (std::string_view log : {"second.log", "third.log"})
      std::cerr << log << ":\n" << read_file(temp / log) << '\n';
  }
}

} // namespace
} // namespace kavro::testing

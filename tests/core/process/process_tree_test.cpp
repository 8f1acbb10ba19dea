#include "core/process/detail/guardian.hpp"
#include "tests/core/process/process_test_support.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <initializer_list>
#include <signal.h>
#include <string>
#include <unistd.h>

namespace kavro::process {
namespace {

using namespace testing;

constexpr const char* kPidFileVariable = "KAVRO_PROCESS_TEST_PID_FILE";
constexpr const char* kKillGuardianVariable = "KAVRO_PROCESS_TEST_KILL_GUARDIAN";
constexpr const char* kFailReplacementVariable = "KAVRO_PROCESS_TEST_FAIL_GUARDIAN_REPLACEMENT";
constexpr const char* kHelperTest = "ProcessTreeHelper.DISABLED_holds_a_shell_with_background_jobs";

// The direct children of this process, whichever of its threads started them.
std::vector<pid_t> own_children() {
  std::vector<pid_t> children;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "children");
    for (pid_t pid = 0; in >> pid;)
      children.push_back(pid);
  }
  return children;
}

// Before anything is spawned the guardian is this program's only child. Killing it makes the
// program start another, which must still learn of every group recorded from then on; with
// kFailReplacementVariable set, that first start fails.
void kill_the_guardian() {
  ASSERT_TRUE(join_process_tree().has_value());
  if (std::getenv(kFailReplacementVariable) != nullptr)
    detail::fail_next_guardian_starts(1);
  const auto children = own_children();
  ASSERT_EQ(children.size(), 1u);
  const pid_t guardian = children.front();
  ASSERT_EQ(::kill(guardian, SIGKILL), 0);
  // Dead, or gone already: the tree reaps it as it starts its replacement.
  ASSERT_TRUE(eventually([&] {
    const auto state = process_state(guardian);
    return !state || *state == 'Z';
  }));
}

// Runs only inside the helper process that the tests below start (and then kill): it spawns a
// shell with two background jobs through the process tree, writes their pids and waits for its
// input to close. The jobs and the helper live until they are taken down, or until the test that
// started the helper ends and its end closes that input.
TEST(ProcessTreeHelper, DISABLED_holds_a_shell_with_background_jobs) {
  const char* pid_file = std::getenv(kPidFileVariable);
  if (pid_file == nullptr)
    GTEST_SKIP() << "started by the process tree tests only";
  if (std::getenv(kKillGuardianVariable) != nullptr)
    kill_the_guardian();
  auto child = spawn(shell("sleep infinity & echo $!; sleep infinity & echo $!; wait"));
  ASSERT_TRUE(child.has_value());
  auto background = read_pids(*child, 2);
  ASSERT_EQ(background.size(), 2u);
  std::filesystem::path written = std::string(pid_file) + ".partial";
  {
    std::ofstream out(written);
    out << child->pid() << ' ' << background[0] << ' ' << background[1] << '\n';
  }
  std::filesystem::rename(written, pid_file);
  for (char byte = 0;;) {
    const ssize_t got = ::read(STDIN_FILENO, &byte, 1);
    if (got == 0 || (got < 0 && errno != EINTR))
      break;
  }
}

struct Helper {
  Helper(Child process, std::vector<pid_t> descendants)
      : process(std::move(process)), descendants(std::move(descendants)) {}
  Helper(Helper&&) = default;
  Helper& operator=(Helper&&) = default;
  // What a takedown that failed left running goes with the test.
  ~Helper() {
    for (pid_t pid : descendants) {
      if (is_alive(pid))
        ::kill(pid, SIGKILL);
    }
  }

  Child process;
  std::vector<pid_t> descendants; // the shell and its two background jobs
};

// `switches`: the variables set for the helper. `errors`: what becomes of its standard error.
Helper start_helper(const std::filesystem::path& pid_file,
                    std::initializer_list<const char*> switches = {},
                    ErrorOutputMode errors = ErrorOutputMode::null) {
  Command command;
  command.program = std::filesystem::read_symlink("/proc/self/exe");
  command.args = {std::string("--gtest_filter=") + kHelperTest, "--gtest_also_run_disabled_tests"};
  command.environment.set(kPidFileVariable, pid_file.string());
  for (const char* name : switches)
    command.environment.set(name, "1");
  // Held open by `Child` for as long as the test keeps the helper.
  command.stdin_mode = InputMode::pipe;
  command.stdout_mode = OutputMode::null;
  command.stderr_mode = errors;
  auto child = spawn(std::move(command));
  EXPECT_TRUE(child.has_value());
  if (!child)
    return {Child(), {}};
  EXPECT_TRUE(eventually([&] { return std::filesystem::exists(pid_file); }));
  return {std::move(*child), read_pid_file(pid_file)};
}

class EndOfProgramTest : public ::testing::TestWithParam<int> {};

TEST_P(EndOfProgramTest, takes_every_child_and_grandchild_down_with_it) {
  ScratchFolder folder;
  auto helper = start_helper(folder.path() / "pids");
  ASSERT_EQ(helper.descendants.size(), 3u);
  for (pid_t pid : helper.descendants)
    ASSERT_TRUE(is_alive(pid)) << pid;

  ASSERT_EQ(::kill(helper.process.pid(), GetParam()), 0);
  auto ended = helper.process.wait();
  // A handled signal is raised again with its default action: the program still ends by it.
  EXPECT_EQ(ended, ExitStatus::killed(GetParam()));
  EXPECT_TRUE(eventually([&] { return all_dead(helper.descendants); }));
  // Orphaned by the helper's end, they came back to this program, which reaps them.
  EXPECT_TRUE(eventually([&] { return all_gone(helper.descendants); }));
}

INSTANTIATE_TEST_SUITE_P(ProcessTree, EndOfProgramTest,
                         ::testing::Values(SIGKILL, SIGTERM, SIGINT, SIGHUP),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

TEST(ProcessTree, a_killed_guardian_is_replaced_and_learns_the_groups_recorded_after) {
  ScratchFolder folder;
  auto helper = start_helper(folder.path() / "pids", {kKillGuardianVariable});
  ASSERT_EQ(helper.descendants.size(), 3u);
  for (pid_t pid : helper.descendants)
    ASSERT_TRUE(is_alive(pid)) << pid;

  // Killed outright, the helper runs no code: only a guardian can take the background jobs down.
  ASSERT_EQ(::kill(helper.process.pid(), SIGKILL), 0);
  EXPECT_EQ(helper.process.wait(), ExitStatus::killed(SIGKILL));
  EXPECT_TRUE(eventually([&] { return all_dead(helper.descendants); }));
  EXPECT_TRUE(eventually([&] { return all_gone(helper.descendants); }));
}

// A guardian that cannot be replaced at once is said on standard error and started again at the
// next spawn, so that what is spawned from then on is guarded again.
TEST(ProcessTree, a_guardian_that_fails_to_start_again_is_said_and_started_at_the_next_spawn) {
  ScratchFolder folder;
  auto helper =
      start_helper(folder.path() / "pids", {kKillGuardianVariable, kFailReplacementVariable},
                   ErrorOutputMode::pipe);
  ASSERT_EQ(helper.descendants.size(), 3u);
  ASSERT_EQ(::kill(helper.process.pid(), SIGKILL), 0);
  EXPECT_EQ(helper.process.wait(), ExitStatus::killed(SIGKILL));
  EXPECT_TRUE(eventually([&] { return all_dead(helper.descendants); }))
      << "the program ran unguarded after the failed replacement";
  EXPECT_TRUE(eventually([&] { return all_gone(helper.descendants); }));
  const auto said = complete([&]() -> boost::asio::awaitable<ProcessResult<CapturedOutput>> {
    OutputReader reader(co_await boost::asio::this_coro::executor, helper.process.take_stderr());
    co_return co_await reader.read_all(1 << 16, OverflowPolicy::fail);
  }());
  ASSERT_TRUE(said.has_value());
  EXPECT_NE(said->bytes.find(detail::kGuardianNotReplacedLine), std::string::npos) << said->bytes;
}

TEST(ProcessTree, joining_again_is_harmless) {
  EXPECT_TRUE(join_process_tree().has_value());
  EXPECT_TRUE(join_process_tree().has_value());
}

} // namespace
} // namespace kavro::process

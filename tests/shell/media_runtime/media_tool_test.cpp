/*
 * Runs short shell scripts as media tools and checks what comes back: the exit status with both
 * output streams, or the message for a run that was too loud, too slow, not startable or not
 * waitable. The fixture owns an async runtime and blocks the test thread until the run is over.
 * Scripts that start a background helper write its process id to a file in the temporary folder,
 * from which the test learns whom to watch in /proc. Two further tests cover the command prepared
 * for a supervised run and the guard that ends a worker's process group.
 */
#include "core/async/runtime.hpp"
#include "shell/media_runtime/media_tool.hpp"
#include "tests/core/async/support.hpp"
#include "tests/support/temp_folder.hpp"
#include "tests/support/waiting.hpp"

#include <csignal>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

namespace kavro::shell {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// Sets just the program and its arguments; the other fields keep their defaults, so the streams
// are up to whoever runs the command.
process::Command shell_script(std::string script) {
  process::Command command;
  command.program = "/bin/sh";
  command.args = {"-c", std::move(script)};
  return command;
}

// Gone, or ended and waiting to be reaped by whoever inherited it.
bool has_ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  // No entry in /proc means the process is gone. One that has ended but was not reaped still has
  // its entry, hence the look at the state below.
  if (!stat)
    return true;
  std::string line;
  std::getline(stat, line);
  // The state letter follows the command name, which stands in parentheses and may hold blanks, so
  // counting words would go wrong. In "123 (sleep) Z 1" the match is at 10 and the letter at 12.
  // An empty line has no match and counts as still running, so a polling caller looks again.
  const auto state = line.find(") ");
  return state != std::string::npos && line[state + 2] == 'Z';
}

class MediaToolTest : public ::testing::Test {
protected:
  Result<MediaToolOutput> run(process::Command command,
                              std::chrono::milliseconds limit = kavro::testing::kGenerousLimit) {
    return kavro::async::testing::block_on(runtime, run_media_tool(std::move(command), limit));
  }
  kavro::testing::TempFolder temp;
  // Declared after the folder and so destroyed before it: the runtime is down by the time the
  // files go.
  async::Runtime runtime{async::RuntimeOptions{2, 2}};
};

TEST_F(MediaToolTest, each_stream_may_hold_exactly_eight_mebibytes) {
  // 8388608 is 8 * 1024 * 1024. Filling both streams in one run shows that the limit holds for
  // each by itself, not for their sum.
  auto full = run(shell_script("head -c 8388608 /dev/zero; head -c 8388608 /dev/zero >&2"));
  ASSERT_TRUE(full) << full.error().message;
  EXPECT_EQ(full->standard_output.size(), kMediaToolOutputLimit);
  EXPECT_EQ(full->standard_error.size(), kMediaToolOutputLimit);
  // One byte more on either stream turns the whole run into an error.
  for (std::string script : {"head -c 8388609 /dev/zero", "head -c 8388609 /dev/zero >&2"}) {
    auto over = run(shell_script(script));
    ASSERT_FALSE(over) << script;
    EXPECT_EQ(over.error().message, kMediaOutputTooLarge);
  }
}

TEST_F(MediaToolTest, a_tool_that_floods_or_hangs_is_killed_with_its_whole_group) {
  const stdfs::path pid_file = temp / "helper.pid";
  // The helper writes nothing and would sleep for ten minutes, so its early end shows that the
  // kill reached the group and not just the shell. Its id is on disk before the flood begins.
  auto flooding = run(shell_script("sleep 600 & echo $! > " + pid_file.string() + "; yes"));
  ASSERT_FALSE(flooding);
  EXPECT_EQ(flooding.error().message, kMediaOutputTooLarge);
  const pid_t flood_helper = std::stoi(kavro::testing::read_file(pid_file));
  // Polled, because a killed process may take a moment to disappear.
  EXPECT_TRUE(kavro::testing::eventually([&] { return has_ended(flood_helper); }));

  const auto started = std::chrono::steady_clock::now();
  // The shell waits for its helper and stays silent, so the time limit is what ends this run. The
  // same file is overwritten, which is why the first id was read before.
  auto hanging = run(shell_script("sleep 600 & echo $! > " + pid_file.string() + "; wait"), 300ms);
  ASSERT_FALSE(hanging);
  EXPECT_EQ(hanging.error().message, kMediaToolTimedOut);
  // The helper keeps the output open for ten minutes: a run that waited for it would take that
  // long.
  EXPECT_LT(std::chrono::steady_clock::now() - started, kavro::testing::kHang);
  const pid_t hang_helper = std::stoi(kavro::testing::read_file(pid_file));
  EXPECT_TRUE(kavro::testing::eventually([&] { return has_ended(hang_helper); }));
}

TEST_F(MediaToolTest, a_failing_exit_is_returned_with_both_streams) {
  auto failed = run(shell_script("echo partial; echo 'bad input' >&2; exit 1"));
  // A nonzero exit code is still a successful result of the run; judging it is left to the caller.
  ASSERT_TRUE(failed) << failed.error().message;
  EXPECT_FALSE(failed->status.success());
  EXPECT_EQ(failed->status.exit_code(), 1);
  EXPECT_EQ(failed->standard_output, "partial\n");
  EXPECT_EQ(failed->standard_error, "bad input\n");
}

TEST_F(MediaToolTest, the_tool_reads_the_end_of_its_input_at_once) {
  // cat ends as soon as its input does. With an input left open it would hang until the limit and
  // "done" would never be printed.
  auto read = run(shell_script("cat; echo done"));
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->standard_output, "done\n");
}

// The tool's exit is collected by someone else (here the test) while a helper of its keeps both
// outputs open: the run reads them to their end and then cannot wait for the tool.
TEST_F(MediaToolTest, a_tool_whose_exit_cannot_be_waited_for_is_a_process_failure) {
  const stdfs::path pid_file = temp / "tool.pid";
  const stdfs::path gate = temp / "gate";
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  // The id is written under another name and then moved, so the file appears under its final name
  // with its content complete. The helper in the background blocks on opening the gate and holds
  // both outputs open meanwhile.
  const std::string script = "echo $$ > " + pid_file.string() + ".new && mv " + pid_file.string() +
                             ".new " + pid_file.string() + "; (read _ < " + gate.string() +
                             ") & exit 0";
  // On a thread of its own, since run blocks and the test has to act while it is under way.
  auto outcome = std::async(std::launch::async, [&] { return run(shell_script(script)); });
  ASSERT_TRUE(kavro::testing::eventually([&] { return stdfs::exists(pid_file); }));
  const pid_t tool = std::stoi(kavro::testing::read_file(pid_file));
  siginfo_t info{};
  // Blocks until the tool exits and reaps it, which leaves nothing for the run's own wait to
  // collect.
  const bool collected = ::waitid(P_PID, static_cast<id_t>(tool), &info, WEXITED) == 0;
  // Comes after the reaping: once the helper ends, the outputs close and the run goes on to wait
  // for the tool. The result is checked afterwards, so that the helper is released even if
  // collecting failed.
  std::ofstream(gate) << "go\n";
  EXPECT_TRUE(collected);
  auto waited = outcome.get();
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().message, kMediaProcessFailed);
}

TEST_F(MediaToolTest, a_program_that_does_not_exist_cannot_be_started) {
  process::Command missing;
  missing.program = temp / "no-such-tool";
  auto started = run(std::move(missing));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message, kMediaToolNotStarted);
}

// Whatever the caller left in the other fields, a supervised run reads and writes nothing, runs
// below normal priority and goes with its handle; what it runs stays the caller's.
TEST(SupervisedMediaRun, silences_lowers_and_ties_the_run_to_its_handle) {
  process::Command command = shell_script("exit 0");
  command.working_folder = "/tmp";
  // This and the fields below start out different from what the result must hold, so a value
  // merely copied from the caller would be noticed.
  command.stdin_mode = process::InputMode::pipe;
  command.stdout_mode = process::OutputMode::pipe;
  command.stderr_mode = process::ErrorOutputMode::pipe;
  command.kill_on_drop = false;
  command.niceness = 0;
  const process::Command run = supervised_media_run(command);
  EXPECT_EQ(run.program, command.program);
  EXPECT_EQ(run.args, command.args);
  EXPECT_EQ(run.working_folder, command.working_folder);
  EXPECT_EQ(run.stdin_mode, process::InputMode::null);
  EXPECT_EQ(run.stdout_mode, process::OutputMode::null);
  EXPECT_EQ(run.stderr_mode, process::ErrorOutputMode::null);
  EXPECT_TRUE(run.kill_on_drop);
  EXPECT_EQ(run.niceness, process::kBelowNormalPriority);
}

TEST_F(MediaToolTest, closing_the_guard_of_a_worker_ends_its_group) {
  const stdfs::path pid_file = temp / "worker.pid";
  auto child =
      process::spawn(shell_script("sleep 600 & echo $! > " + pid_file.string() + "; wait"));
  ASSERT_TRUE(child);
  auto guard = contain_worker_process(*child);
  ASSERT_TRUE(guard);
  // The shell creates the file before echo fills it, so the test waits for content and not just
  // for the file.
  ASSERT_TRUE(
      kavro::testing::eventually([&] { return !kavro::testing::read_file(pid_file).empty(); }));
  const pid_t helper = std::stoi(kavro::testing::read_file(pid_file));
  guard->close();
  EXPECT_TRUE(kavro::testing::eventually([&] { return has_ended(helper); }));
  // The shell is a direct child of the test and has to be reaped here.
  EXPECT_TRUE(child->wait());

  // A handle without a process gives an error instead of a guard.
  process::Child none;
  EXPECT_EQ(contain_worker_process(none).error().message, kWorkerProcessEnded);
}

} // namespace
} // namespace kavro::shell

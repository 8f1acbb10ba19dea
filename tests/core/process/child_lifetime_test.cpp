#include "tests/core/process/process_test_support.hpp"

#include <chrono>
#include <cstdlib>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace kavro::process {
namespace {

using namespace testing;

TEST(ChildLifetime, a_timed_out_run_kills_the_group_and_reaps_the_child) {
  ScratchFolder folder;
  auto pid_file = folder.path() / "pids";
  // One write for both numbers, so the file never holds half of them.
  auto command = shell("sleep 600 & echo $$ $! > \"$1\"; wait", {pid_file.string()});
  auto started = std::chrono::steady_clock::now();
  auto output = run_blocking(std::move(command), {.timeout = 1000ms});
  auto elapsed = std::chrono::steady_clock::now() - started;

  ASSERT_FALSE(output.has_value());
  EXPECT_EQ(output.error().kind, ProcessErrorKind::timed_out);
  EXPECT_EQ(output.error().text(), "timed out");
  // Waiting for the grandchild, which holds the output open, would take its ten minutes.
  EXPECT_LT(elapsed, kHang);
  auto pids = read_pid_file(pid_file);
  ASSERT_EQ(pids.size(), 2u);
  // The shell is reaped before the result comes back; no zombie is left of it.
  EXPECT_TRUE(is_gone(pids[0]));
  // Its background job was in the group: killed, and reaped once it came back to us.
  EXPECT_TRUE(eventually([&] { return is_gone(pids[1]); }));
}

TEST(ChildLifetime, dropping_the_handle_kills_the_group_and_reaps_it) {
  auto child = spawn(shell("sleep 30 & echo $!; wait"));
  ASSERT_TRUE(child.has_value());
  pid_t leader = child->pid();
  auto background = read_pids(*child, 1);
  ASSERT_EQ(background.size(), 1u);
  ASSERT_TRUE(is_alive(leader));
  ASSERT_TRUE(is_alive(background[0]));

  *child = Child();
  EXPECT_TRUE(eventually([&] { return all_gone({leader, background[0]}); }));
}

TEST(ChildLifetime, kill_ends_the_child_with_sigkill) {
  auto child = spawn({.program = "/bin/sleep", .args = {"30"}});
  ASSERT_TRUE(child.has_value());
  auto running = child->try_wait();
  ASSERT_TRUE(running.has_value());
  EXPECT_FALSE(running->has_value());
  ASSERT_TRUE(child->kill().has_value());
  EXPECT_EQ(child->wait(), ExitStatus::killed(SIGKILL));
  // An ended child may be killed again without error.
  EXPECT_TRUE(child->kill().has_value());
}

TEST(ChildLifetime, async_wait_resumes_when_the_child_ends) {
  auto child = spawn(shell("sleep 0.05; exit 4"));
  ASSERT_TRUE(child.has_value());
  auto status = complete(child->async_wait());
  EXPECT_EQ(status, ExitStatus::exited(4));
}

TEST(ChildLifetime, wait_for_answers_nothing_while_running_and_the_status_once_ended) {
  auto child = spawn({.program = "/bin/sleep", .args = {"30"}});
  ASSERT_TRUE(child.has_value());
  auto running = child->wait_for(20ms);
  ASSERT_TRUE(running.has_value());
  EXPECT_FALSE(running->has_value());
  // Killed from another thread while this one waits with a limit far past the test's own: the
  // pidfd wakes the wait as soon as the child ends.
  std::thread killer([&] { (void)child->kill(); });
  auto ended = child->wait_for(std::chrono::hours(1));
  killer.join();
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(*ended, ExitStatus::killed(SIGKILL));
  EXPECT_FALSE(Child().wait_for(1ms).has_value());
}

TEST(ChildLifetime, a_child_without_kill_on_drop_runs_on_and_is_reaped_when_it_ends) {
  auto child = spawn({.program = "/bin/sleep", .args = {"30"}, .kill_on_drop = false});
  ASSERT_TRUE(child.has_value());
  pid_t pid = child->pid();
  *child = Child();
  EXPECT_TRUE(is_alive(pid));
  // Still unreaped, the number is still this child's.
  ::kill(pid, SIGKILL);
  EXPECT_TRUE(eventually([&] { return is_gone(pid); }));
}

TEST(ChildLifetime, reaps_adopted_orphans_but_leaves_other_codes_children_alone) {
  // A child forked by other code of this program, outside the process tree.
  pid_t foreign = ::fork();
  ASSERT_GE(foreign, 0);
  if (foreign == 0)
    ::_exit(7);
  ASSERT_TRUE(eventually([&] { return process_state(foreign) == 'Z'; }));

  // The shell ends at once; its background job comes back to this program when it ends.
  auto child = spawn(shell("sleep 0.1 & echo $!"));
  ASSERT_TRUE(child.has_value());
  auto orphan = read_pids(*child, 1);
  ASSERT_EQ(orphan.size(), 1u);
  EXPECT_TRUE(eventually([&] { return is_gone(orphan[0]); }));

  // Neither the handle's own ended child nor the foreign one was taken by the orphan reaping.
  EXPECT_EQ(child->wait(), ExitStatus::exited(0));
  int status = 0;
  ASSERT_EQ(::waitpid(foreign, &status, WNOHANG), foreign);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
}

TEST(ChildLifetime, a_copy_forked_by_other_code_never_kills_the_programs_children) {
  auto child = spawn({.program = "/bin/sleep", .args = {"30"}});
  ASSERT_TRUE(child.has_value());

  // The copy inherits the exit handlers and the signal handlers of the process tree.
  pid_t exits = ::fork();
  ASSERT_GE(exits, 0);
  if (exits == 0)
    std::quick_exit(0);
  pid_t terminated = ::fork();
  ASSERT_GE(terminated, 0);
  if (terminated == 0) {
    ::pause();
    ::_exit(0);
  }
  ASSERT_TRUE(eventually([&] { return process_state(terminated) == 'S'; }));
  ::kill(terminated, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(exits, &status, 0), exits);
  ASSERT_EQ(::waitpid(terminated, &status, 0), terminated);
  EXPECT_TRUE(WIFSIGNALED(status));

  EXPECT_TRUE(is_alive(child->pid()));
}

} // namespace
} // namespace kavro::process

#include "core/process/detail/orphan_reaper.hpp"
#include "tests/core/process/process_test_support.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace kavro::process {
namespace {

using namespace testing;

// A child of this test, forked outside the process tree, that waits to be killed: in this
// program's group or in a group of its own. It stands for a zombie of that group, which the
// program's own orphan sweep would otherwise take before the test looks at it.
pid_t waiting_child(bool in_own_group) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (!in_own_group)
      ::setpgid(0, 0);
    for (;;)
      ::pause();
  }
  if (!in_own_group)
    ::setpgid(pid, pid); // whichever of the two runs first
  return pid;
}

// Only what may have left a zombie the walk would take is worth a walk of every process: a child
// that ends as the process tree's own children usually do sets none off.
TEST(OrphanSignals, only_a_change_that_may_leave_an_orphan_calls_for_a_walk) {
  const pid_t ours = waiting_child(false);
  const pid_t own_group = waiting_child(true);
  const pid_t other_group = waiting_child(false);
  const pid_t reaped = ::fork();
  if (reaped == 0)
    ::_exit(0);
  for (const pid_t pid : {ours, own_group, other_group})
    ASSERT_TRUE(eventually([&] { return process_state(pid) == 'S'; })) << pid;
  // Reaped by this test, or by the sweep before it.
  ::waitpid(reaped, nullptr, 0);
  ASSERT_TRUE(is_gone(reaped));
  const auto spawned = [&](pid_t pid) { return pid == ours; };

  struct Case {
    std::string name;
    detail::ChildSignal signal;
    bool walk;
  };
  const std::vector<Case> cases = {
      {"the tree's own child exited", {ours, CLD_EXITED}, false},
      {"the tree's own child was killed, its group with it", {ours, CLD_KILLED}, true},
      {"the tree's own child dumped core", {ours, CLD_DUMPED}, true},
      {"other code's child of this program's group", {own_group, CLD_EXITED}, false},
      {"a child of another group, as an orphan that came back", {other_group, CLD_EXITED}, true},
      {"a child reaped already", {reaped, CLD_EXITED}, false},
      {"a signal that named no child", {0, 0}, true},
      {"a signal sent by kill", {ours, SI_USER}, true},
  };
  for (const Case& given : cases)
    EXPECT_EQ(detail::may_leave_orphan(given.signal, spawned), given.walk) << given.name;

  for (const pid_t pid : {ours, own_group, other_group}) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
}

} // namespace
} // namespace kavro::process

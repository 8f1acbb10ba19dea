#pragma once

// Internal to core/process: reaping what this program adopts as a child subreaper.

#include <functional>
#include <sys/types.h>
#include <vector>

namespace kavro::process::detail {

// Reaps every zombie child of this process that the process tree did not spawn (`spawned` tells)
// and that is outside this program's own process group: such a child is an orphan that came back
// to us (a grandchild whose parent ended) or a dead guardian. Children that other code of this
// program forks stay in our group, and are left to that code to reap. Returns the pids reaped.
//
// The walk reads every process of the system; `between` runs before each one, so the caller can
// serve work that must not wait for the end of it.
std::vector<pid_t> reap_adopted_orphans(const std::function<bool(pid_t)>& spawned,
                                        const std::function<void()>& between);

// One SIGCHLD as its handler received it: the child it names and how that child changed
// (CLD_EXITED, CLD_KILLED, ...); a pid of 0 when the signal named none.
struct ChildSignal {
  pid_t pid = 0;
  int code = 0;
};

// Whether the change `signal` tells of can leave a zombie that reap_adopted_orphans would take,
// so that the walk of every process is worth its cost. A child the process tree spawned (`spawned`
// tells) that exited by itself is reaped by its handle, and its group is as it left it; one that
// is gone already was reaped by whoever waits for it; one of this program's own group is other
// code's. Anything else may be an orphan that came back, or comes with some: a child killed by a
// signal (its group is usually killed with it), another group's child, a signal that named none.
bool may_leave_orphan(const ChildSignal& signal, const std::function<bool(pid_t)>& spawned);

} // namespace kavro::process::detail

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

} // namespace kavro::process::detail

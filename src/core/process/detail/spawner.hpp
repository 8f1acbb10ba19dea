#pragma once

// Internal to core/process: the requests that go to the process tree's spawner thread.

#include "core/process/child.hpp"
#include "core/process/command.hpp"
#include "core/process/detail/launch.hpp"
#include "core/process/spawn.hpp"

#include <functional>
#include <sys/types.h>

namespace kavro::process::detail {

struct ChildAccess {
  static Child make(LaunchedChild launched, bool kill_on_drop);
};

using SpawnDone = std::move_only_function<void(ProcessResult<Child>)>;

struct SpawnHoldAccess {
  static bool matches(const SpawnHold& hold, const Command& command) {
    return hold.matches_(command);
  }
  static void count_held(SpawnHold& hold) { hold.held_.fetch_add(1); }
};

// Queues the command to the spawner thread, which calls `done` (on that thread) with the result.
void submit_spawn(Command command, SpawnDone done);
// From now on the spawner keeps back the spawns `hold` matches; once it is removed they start.
void add_spawn_hold(SpawnHold& hold);
void remove_spawn_hold(SpawnHold& hold);
// The group's leader is about to be reaped by its handle: the group is no longer recorded.
void release_group(pid_t group);
// The handle is gone but the child still runs: the tree reaps it (and releases its group) when it
// ends.
void reap_when_exited(pid_t pid, fs::UniqueFd pidfd);

} // namespace kavro::process::detail

#pragma once

// Internal to core/process: the requests that go to the process tree's spawner thread.

#include "core/process/child.hpp"
#include "core/process/command.hpp"
#include "core/process/detail/launch.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <sys/types.h>

namespace kavro::process::detail {

struct ChildAccess {
  static Child make(LaunchedChild launched, bool kill_on_drop);
};

using SpawnDone = std::move_only_function<void(ProcessResult<Child>)>;

// Keeps back the spawns it matches for as long as it is on the spawner, which then starts them:
// how a test stands in for a spawner that is slow to start some children.
class SpawnGate {
public:
  virtual ~SpawnGate() = default;
  // Whether the spawner keeps `command` back; asked on the spawner thread, under its lock.
  virtual bool keeps_back(const Command& command) = 0;
};

// Queues the command to the spawner thread, which calls `done` (on that thread) with the result.
void submit_spawn(Command command, SpawnDone done);
// Queues a command whose child nobody waits for: the spawner keeps it, kills its group once
// `limit` has passed since its start, and reaps it; a failure to start it goes unreported.
void submit_unattended_spawn(Command command, std::chrono::milliseconds limit);
void add_spawn_gate(SpawnGate& gate);
// The spawns the gate kept back start now.
void remove_spawn_gate(SpawnGate& gate);
// The group's leader is about to be reaped by its handle: the group is no longer recorded.
void release_group(pid_t group);
// The handle is gone but the child still runs: the tree reaps it (and releases its group) when it
// ends.
void reap_when_exited(pid_t pid, fs::UniqueFd pidfd);
// How many groups the record holds now: each live child takes one place of its bounded slots.
[[nodiscard]] std::size_t recorded_group_count();

} // namespace kavro::process::detail

#pragma once

#include "core/process/process_error.hpp"

#include <expected>

namespace kavro::process {

// Why the program could not join its process tree: the tree's own parts (its descriptors, the
// guardian process, the spawner thread) could not be created, or this program could not be
// made their owner (child subreaper, signal handlers).
struct ProcessTreeError {
  enum class Stage { creation, ownership };
  Stage stage = Stage::creation;
  ProcessError cause;
};

// Makes this program the owner of every child it spawns, so that none outlives it:
// - it becomes a child subreaper, so orphaned grandchildren come back to it (and are reaped);
// - every child is spawned from one long-lived thread into a process group of its own, with a
//   parent-death signal (SIGKILL), and the group is recorded;
// - every recorded group is killed (SIGKILL) at exit, and on SIGTERM, SIGINT and SIGHUP, after
//   which the signal takes its default course; a signal this program ignores stays ignored, and
//   one that already has a handler keeps it (that handler should call `kill_all_children`);
// - a guardian process kills the recorded groups when this program is killed outright;
// - SIGPIPE is ignored (unless something already set it), so writing to the input of a child
//   that has ended fails with EPIPE instead of ending this program.
// Spawning joins on first use; start-up calls this early to learn of a failure.
std::expected<void, ProcessTreeError> join_process_tree();

// SIGKILL to every recorded process group; for an orderly shutdown (exit does the same).
void kill_all_children() noexcept;

} // namespace kavro::process

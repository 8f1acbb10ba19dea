#pragma once

// Internal to core/process: the fork and exec of one command. Only the process tree's spawner
// thread calls it, because a child's parent-death signal follows the thread that forked it.

#include "core/fs/unique_fd.hpp"
#include "core/process/command.hpp"
#include "core/process/process_error.hpp"

#include <sys/types.h>

namespace kavro::process::detail {

// Where the launch puts the new process group on record. The child records its own group before
// it runs its program, while it shares this program's memory and the spawner thread waits for it.
class GroupBook {
public:
  virtual ~GroupBook() = default;
  // In the child: async-signal-safe calls only, and no lock.
  virtual void record(pid_t group) noexcept = 0;
  // Called when the launch fails, before the child is reaped.
  virtual void forget() = 0;
};

struct LaunchedChild {
  pid_t pid = -1;
  fs::UniqueFd pidfd;
  fs::UniqueFd stdin_pipe;  // write end, when asked for
  fs::UniqueFd stdout_pipe; // read end, when asked for
  fs::UniqueFd stderr_pipe; // read end, when asked for
};

// Starts the command. A failure before or during the exec is `spawn_failed` with the errno of the
// step that failed (a missing program gives ENOENT).
ProcessResult<LaunchedChild> launch(const Command& command, GroupBook& book);

} // namespace kavro::process::detail

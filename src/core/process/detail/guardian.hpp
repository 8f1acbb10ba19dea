#pragma once

// Internal to core/process: the watchdog process.
//
// When this program is killed outright (SIGKILL) none of its code runs any more. Its children die
// of their parent-death signal, but what they started in turn (a shell's background job) would
// live on. The guardian is a forked copy of this program that runs nothing but a wait: it shares
// the record of groups with this program (GroupRegistry::share), so it knows each group as it is
// recorded or forgotten without being told; it sees the end of this program as the end of its
// socket, and then kills every group on the record.

#include "core/fs/unique_fd.hpp"
#include "core/process/detail/group_registry.hpp"
#include "core/process/process_error.hpp"

#include <sys/types.h>

namespace kavro::process::detail {

class Guardian {
public:
  // `registry` must be shared already.
  explicit Guardian(const GroupRegistry& registry) : registry_(registry) {}

  // Starts a guardian in place of the one before, which it reaps once that one has ended (one
  // that still runs is told to leave the groups to the new one). Not thread-safe: the process
  // tree calls it as it starts, then only from its spawner thread.
  ProcessResult<void> start();
  // Readable once the guardian has ended; -1 where the kernel gives no such descriptor.
  [[nodiscard]] int end_signal() const { return end_signal_.get(); }
  [[nodiscard]] pid_t pid() const { return pid_; }

private:
  const GroupRegistry& registry_;
  fs::UniqueFd socket_;
  fs::UniqueFd end_signal_;
  pid_t pid_ = -1;
};

} // namespace kavro::process::detail

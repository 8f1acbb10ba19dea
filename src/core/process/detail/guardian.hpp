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

#include <string_view>
#include <sys/types.h>

namespace kavro::process::detail {

// Said on standard error, followed by the cause, when a guardian that ended cannot be replaced:
// until a later spawn starts one, what this program started outlives it if it is killed outright.
inline constexpr std::string_view kGuardianNotReplacedLine =
    "Kavro process tree: the guardian could not be started again; the next spawn tries again: ";
// Said once such a later start succeeds.
inline constexpr std::string_view kGuardianReplacedLine =
    "Kavro process tree: the guardian runs again";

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

// For tests: the next `count` starts fail as a fork that finds no room does (EAGAIN), once the
// guardian before has been let go.
void fail_next_guardian_starts(int count) noexcept;

} // namespace kavro::process::detail

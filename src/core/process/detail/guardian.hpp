#pragma once

// Internal to core/process: the watchdog process.
//
// When this program is killed outright (SIGKILL) none of its code runs any more. Its children die
// of their parent-death signal, but what they started in turn (a shell's background job) would
// live on. The guardian is a forked copy of this program that runs nothing but a small loop: it is
// told of every group as it is recorded and forgotten, sees the end of this program as the end of
// its socket, and then kills every group it still knows.

#include "core/fs/unique_fd.hpp"
#include "core/process/detail/group_registry.hpp"
#include "core/process/process_error.hpp"

#include <cstdint>
#include <mutex>
#include <sys/types.h>
#include <vector>

namespace kavro::process::detail {

class Guardian {
public:
  explicit Guardian(const GroupRegistry& registry) : registry_(registry) {}

  // Starts the guardian and tells it of every group now recorded.
  ProcessResult<void> start();
  void added(pid_t group);
  void removed(pid_t group);

  // A child that shares this program's memory tells the guardian of its group itself, before it
  // runs its program. `hold_for_child` takes the lock (so the socket stays as it is) and gives
  // the socket, after replacing a guardian that is gone; `tell_from_child` is what the child
  // calls, async-signal-safe and lock-free; `release_from_child` replaces the guardian should the
  // child have found it gone meanwhile, and lets go of the lock.
  int hold_for_child();
  static bool tell_from_child(int socket, pid_t group) noexcept;
  void release_from_child(bool told);
  [[nodiscard]] pid_t pid() const;

private:
  ProcessResult<void> start_locked();
  // A guardian that is gone (someone killed it) is replaced by a new one.
  void send_locked(std::int32_t record);
  void replace_locked();

  const GroupRegistry& registry_;
  mutable std::mutex mutex_;
  fs::UniqueFd socket_;
  pid_t pid_ = -1;
};

} // namespace kavro::process::detail

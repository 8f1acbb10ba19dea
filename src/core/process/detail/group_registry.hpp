#pragma once

// Internal to core/process: the record of every live process group, readable from a signal
// handler (a fixed array of lock-free slots: no allocation, no lock) and from the guardian, which
// shares the slots' memory with this program.

#include <array>
#include <atomic>
#include <cstddef>
#include <optional>
#include <sys/types.h>

namespace kavro::process::detail {

class GroupRegistry {
public:
  static constexpr std::size_t kCapacity = 1024;

  // Places the slots in memory that every copy of this program forked from then on shares with
  // it, so that such a copy sees each change as it is made; nothing can be recorded before. 0 or
  // the errno.
  int share() noexcept;

  // Claims a free slot for a group about to be created; nothing when all are taken.
  std::optional<std::size_t> reserve();
  void fill(std::size_t slot, pid_t group);
  void clear(std::size_t slot);
  // Clears the slot holding `group`; false when it holds none.
  bool remove(pid_t group);
  [[nodiscard]] bool contains(pid_t group) const;
  // The slots taken (reserved or holding a group).
  [[nodiscard]] std::size_t count() const;

  // SIGKILL to every recorded group. Async-signal-safe.
  void kill_all() const noexcept;

private:
  static constexpr pid_t kFree = 0;
  static constexpr pid_t kReserved = -1;
  using Slots = std::array<std::atomic<pid_t>, kCapacity>;

  std::atomic<Slots*> slots_{nullptr};
};

} // namespace kavro::process::detail

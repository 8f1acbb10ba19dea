#pragma once

// Internal to core/process: the record of every live process group, readable from a signal
// handler (a fixed array of lock-free slots: no allocation, no lock).

#include <array>
#include <atomic>
#include <cstddef>
#include <optional>
#include <sys/types.h>
#include <vector>

namespace kavro::process::detail {

class GroupRegistry {
public:
  static constexpr std::size_t kCapacity = 1024;

  // Claims a free slot for a group about to be created; nothing when all are taken.
  std::optional<std::size_t> reserve();
  void fill(std::size_t slot, pid_t group);
  void clear(std::size_t slot);
  // Clears the slot holding `group`; false when it holds none.
  bool remove(pid_t group);
  [[nodiscard]] bool contains(pid_t group) const;
  [[nodiscard]] std::vector<pid_t> groups() const;

  // SIGKILL to every recorded group. Async-signal-safe.
  void kill_all() const noexcept;

private:
  static constexpr pid_t kFree = 0;
  static constexpr pid_t kReserved = -1;

  std::array<std::atomic<pid_t>, kCapacity> slots_{};
};

} // namespace kavro::process::detail

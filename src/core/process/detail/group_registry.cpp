#include "core/process/detail/group_registry.hpp"

#include <signal.h>

namespace kavro::process::detail {

static_assert(std::atomic<pid_t>::is_always_lock_free, "the signal handler reads the slots");

std::optional<std::size_t> GroupRegistry::reserve() {
  for (std::size_t slot = 0; slot < kCapacity; ++slot) {
    pid_t expected = kFree;
    if (slots_[slot].compare_exchange_strong(expected, kReserved))
      return slot;
  }
  return std::nullopt;
}

void GroupRegistry::fill(std::size_t slot, pid_t group) {
  slots_[slot].store(group);
}

void GroupRegistry::clear(std::size_t slot) {
  slots_[slot].store(kFree);
}

bool GroupRegistry::remove(pid_t group) {
  for (auto& slot : slots_) {
    pid_t expected = group;
    if (slot.compare_exchange_strong(expected, kFree))
      return true;
  }
  return false;
}

bool GroupRegistry::contains(pid_t group) const {
  for (const auto& slot : slots_) {
    if (slot.load() == group)
      return true;
  }
  return false;
}

std::vector<pid_t> GroupRegistry::groups() const {
  std::vector<pid_t> found;
  for (const auto& slot : slots_) {
    if (pid_t group = slot.load(); group > 0)
      found.push_back(group);
  }
  return found;
}

void GroupRegistry::kill_all() const noexcept {
  for (const auto& slot : slots_) {
    if (pid_t group = slot.load(); group > 0)
      ::kill(-group, SIGKILL);
  }
}

} // namespace kavro::process::detail

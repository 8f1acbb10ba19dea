/*
 * Records process groups in an array of atomic slots in shared memory. A slot goes from free to
 * reserved to a group number and back to free, and claims go through compare-and-exchange, so two
 * callers never get the same slot. Until share succeeds the slot pointer is null: reserve then
 * yields nothing and lookups find nothing, while fill and clear do not check and need an index
 * from reserve.
 */
#include "core/process/detail/group_registry.hpp"

#include <cerrno>
#include <new>
#include <signal.h>
#include <sys/mman.h>

namespace kavro::process::detail {

static_assert(std::atomic<pid_t>::is_always_lock_free, "the signal handler reads the slots");

int GroupRegistry::share() noexcept {
  // Anonymous shared memory starts zeroed: every slot free.
  void* memory =
      ::mmap(nullptr, sizeof(Slots), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED)
    return errno;
  // The pointer is stored after the slots are built, so a reader sees either null or a complete
  // array.
  slots_.store(new (memory) Slots{});
  return 0;
}

std::optional<std::size_t> GroupRegistry::reserve() {
  Slots* slots = slots_.load();
  if (slots == nullptr)
    return std::nullopt;
  for (std::size_t slot = 0; slot < kCapacity; ++slot) {
    // Set anew for each slot, because a failed exchange overwrites it with the value found.
    pid_t expected = kFree;
    if ((*slots)[slot].compare_exchange_strong(expected, kReserved))
      return slot;
  }
  return std::nullopt;
}

void GroupRegistry::fill(std::size_t slot, pid_t group) {
  (*slots_.load())[slot].store(group);
}

void GroupRegistry::clear(std::size_t slot) {
  (*slots_.load())[slot].store(kFree);
}

bool GroupRegistry::remove(pid_t group) {
  Slots* slots = slots_.load();
  if (slots == nullptr)
    return false;
  for (auto& slot : *slots) {
    pid_t expected = group;
    if (slot.compare_exchange_strong(expected, kFree))
      return true;
  }
  return false;
}

bool GroupRegistry::contains(pid_t group) const {
  const Slots* slots = slots_.load();
  if (slots == nullptr)
    return false;
  for (const auto& slot : *slots) {
    if (slot.load() == group)
      return true;
  }
  return false;
}

std::size_t GroupRegistry::count() const {
  const Slots* slots = slots_.load();
  if (slots == nullptr)
    return 0;
  std::size_t taken = 0;
  for (const auto& slot : *slots) {
    if (slot.load() != kFree)
      ++taken;
  }
  return taken;
}

void GroupRegistry::kill_all() const noexcept {
  const Slots* slots = slots_.load();
  if (slots == nullptr)
    return;
  for (const auto& slot : *slots) {
    // Only positive values may pass: negated, a free slot (0) would signal the caller's own group
    // and a reserved one (-1) process 1.
    if (pid_t group = slot.load(); group > 0)
      ::kill(-group, SIGKILL);
  }
}

} // namespace kavro::process::detail

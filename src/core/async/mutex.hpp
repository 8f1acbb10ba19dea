#pragma once

// An async mutex: lock() waits without blocking a thread, and waiters get the lock in the order
// they asked for it. A semaphore with one permit gives exactly that.

#include "core/async/semaphore.hpp"

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <optional>

namespace kavro::async {

// Holds the lock until dropped or unlocked.
class MutexGuard {
public:
  MutexGuard() = default;

  bool owns_lock() const noexcept { return permit_.count() != 0; }
  void unlock() { permit_.release(); }

private:
  friend class Mutex;
  explicit MutexGuard(SemaphorePermit permit) noexcept : permit_(std::move(permit)) {}

  SemaphorePermit permit_;
};

class Mutex {
public:
  Mutex() = default;

  boost::asio::awaitable<MutexGuard> lock();
  // Succeeds only if the mutex is free and nobody waits for it.
  std::optional<MutexGuard> try_lock();

  std::size_t waiter_count() const { return permits_.waiter_count(); }

private:
  Semaphore permits_{1};
};

} // namespace kavro::async

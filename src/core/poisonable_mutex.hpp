#pragma once

// Locks that remember a holder which failed. A guard released while an exception unwinds the
// stack (more uncaught exceptions than when it was taken) marks its lock poisoned: the data it
// guards may be half-changed, so every later lock attempt fails until clear_poison(), and each
// caller answers with its own fixed text.
//
//   Poisonable<std::map<std::string, int>> table;
//   auto guard = table.lock();
//   if (!guard) return fail(kTableUnavailable);
//   (*guard)->emplace("a", 1);

#include "core/result.hpp"

#include <atomic>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace kavro {

// The error of a lock attempt on a poisoned lock.
inline constexpr std::string_view kPoisonedLockText = "lock poisoned by a failed holder";

namespace detail {

// Access to `Value` while `Lock` is held; when `kPoisons`, a release during unwinding poisons.
template <class Value, class Lock, bool kPoisons> class PoisonGuard {
public:
  PoisonGuard(Value& value, std::atomic<bool>& poisoned, Lock lock)
      : value_(&value), poisoned_(&poisoned), lock_(std::move(lock)),
        uncaught_at_lock_(std::uncaught_exceptions()) {}

  PoisonGuard(PoisonGuard&& other) noexcept
      : value_(other.value_), poisoned_(std::exchange(other.poisoned_, nullptr)),
        lock_(std::move(other.lock_)), uncaught_at_lock_(other.uncaught_at_lock_) {}
  PoisonGuard& operator=(PoisonGuard&&) = delete;

  ~PoisonGuard() {
    // Set before the lock is released, so the next holder cannot miss it.
    if (kPoisons && poisoned_ != nullptr && std::uncaught_exceptions() > uncaught_at_lock_) {
      poisoned_->store(true);
    }
  }

  Value& operator*() const { return *value_; }
  Value* operator->() const { return value_; }

private:
  Value* value_;
  std::atomic<bool>* poisoned_;
  Lock lock_;
  int uncaught_at_lock_;
};

// Takes the lock first and only then looks at the flag: a holder we waited for may have failed.
template <class Guard, class Value, class Lock>
Result<Guard> acquire(Value& value, std::atomic<bool>& poisoned, Lock lock) {
  if (poisoned.load())
    return fail(kPoisonedLockText);
  return Guard(value, poisoned, std::move(lock));
}

// The flag both lock kinds share; it also makes them non-copyable.
class PoisonFlag {
public:
  bool is_poisoned() const { return poisoned_.load(); }
  void clear_poison() { poisoned_.store(false); }

protected:
  std::atomic<bool> poisoned_{false};
};

} // namespace detail

// `T` behind a mutual-exclusion lock that can be poisoned.
template <class T> class Poisonable : public detail::PoisonFlag {
public:
  using Guard = detail::PoisonGuard<T, std::unique_lock<std::mutex>, true>;

  Poisonable() = default;
  explicit Poisonable(T value) : value_(std::move(value)) {}

  // Blocks until the lock is free; fails with kPoisonedLockText when it is poisoned.
  Result<Guard> lock() {
    return detail::acquire<Guard>(value_, poisoned_, std::unique_lock(mutex_));
  }

private:
  std::mutex mutex_;
  T value_{};
};

// A lock that guards no data of its own (e.g. one per project being saved).
using PoisonableMutex = Poisonable<std::monostate>;

// `T` behind a readers-writer lock. Only a writer failing poisons it (a reader changes
// nothing); once poisoned, readers and writers alike are refused.
template <class T> class PoisonableShared : public detail::PoisonFlag {
public:
  using ReadGuard = detail::PoisonGuard<const T, std::shared_lock<std::shared_mutex>, false>;
  using WriteGuard = detail::PoisonGuard<T, std::unique_lock<std::shared_mutex>, true>;

  PoisonableShared() = default;
  explicit PoisonableShared(T value) : value_(std::move(value)) {}

  Result<ReadGuard> read() {
    return detail::acquire<ReadGuard>(std::as_const(value_), poisoned_, std::shared_lock(mutex_));
  }
  Result<WriteGuard> write() {
    return detail::acquire<WriteGuard>(value_, poisoned_, std::unique_lock(mutex_));
  }

private:
  std::shared_mutex mutex_;
  T value_{};
};

} // namespace kavro

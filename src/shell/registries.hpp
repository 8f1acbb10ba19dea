#pragma once

// The shape of every process-wide registry: created on first use by whichever thread gets there
// first (concurrent first users wait for that one initialisation), never destroyed before the
// process ends, and reached through one accessor that hands out a reference, never a copy. The
// value is a lock around the shared data: `Poisonable` (core/poisonable_mutex.hpp) for short
// critical sections, an asynchronous mutex where the holder awaits, or `SetOnce` for a value that
// is fixed once and only read afterwards.

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

namespace kavro::shell {

// The one instance of `T` in this process. Each registry is a type of its own, so that two
// registries holding the same kind of data are still two instances. The instance is deliberately
// leaked: threads that outlive main() (detached writers) may still reach it during exit.
template <class T> T& process_wide() {
  static T* const instance = new T();
  return *instance;
}

// A value stored at most once and then only read. Reads take no lock: they cost one atomic load,
// so hot paths may call them freely.
template <class T> class SetOnce {
public:
  SetOnce() = default;
  SetOnce(const SetOnce&) = delete;
  SetOnce& operator=(const SetOnce&) = delete;
  ~SetOnce() { delete value_.load(std::memory_order_acquire); }

  // Stores `value` unless a value is stored already; false (and nothing changed) when one is.
  // Of concurrent callers exactly one succeeds.
  bool set(T value) {
    std::lock_guard lock(mutex_);
    if (value_.load(std::memory_order_relaxed) != nullptr)
      return false;
    value_.store(new T(std::move(value)), std::memory_order_release);
    return true;
  }

  // The stored value, or nullptr before `set` succeeded. Once set, the pointer stays valid for
  // the life of this cell and the value never changes.
  const T* get() const { return value_.load(std::memory_order_acquire); }

private:
  std::mutex mutex_;
  std::atomic<const T*> value_{nullptr};
};

} // namespace kavro::shell

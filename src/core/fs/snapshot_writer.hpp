#pragma once

// Saves of a store's state that keep the file work off the store's lock and off the runtime's
// threads. Under its lock a store copies what it holds (the snapshot) and hands the copy to the
// one writer of its file; the writer writes on the blocking pool, one write at a time. A
// snapshot handed over while a write runs waits; a later one replaces it, since it holds every
// change the waiting one holds, so the file only ever receives whole states in the order they
// were taken and a burst of changes costs one write. A caller that must know its change reached
// the disk awaits the pending write it got back and gets that write's error.
//
// The pending write is taken under the lock and awaited after it, so that no wait holds it:
//
//   auto guard = state_.lock();
//   ... change the state ...
//   fs::PendingWrite write = writer_.submit(copy_of(**guard)); // still under the lock
//   guard.reset();
//   co_return co_await write.written();

#include "core/async/runtime.hpp"
#include "core/result.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace kavro::fs {

namespace detail {
struct WriteOutcome;
// The outcome of a write that threw instead of answering: the atomic save's own failure text.
Status broken_write();
} // namespace detail

// The write that carries a handed-over snapshot: its own, or the write of a later snapshot that
// replaced it before its write began.
class PendingWrite {
public:
  // A write still to come.
  PendingWrite();
  // A write that has ended already with `status`, for a change that had nothing to write.
  static PendingWrite finished(Status status);

  // Ends when the write has ended, with its error when it failed. Cancelling the wait leaves the
  // write going.
  boost::asio::awaitable<Status> written() const;
  // The outcome once the write has ended; none while it waits or runs.
  std::optional<Status> outcome() const;

  // The writer's end: records the outcome and wakes every waiter.
  void finish(Status status) const;

private:
  explicit PendingWrite(std::shared_ptr<detail::WriteOutcome> outcome);

  std::shared_ptr<detail::WriteOutcome> outcome_;
};

// The one writer of one file. `write` turns a snapshot into the file (serialising it, the
// atomic save); it runs on the blocking pool, never twice at once, and must not touch the store.
template <class Snapshot> class SnapshotWriter {
public:
  using Write = std::function<Status(const Snapshot&)>;

  // Writes on `pool`, or on the default runtime's blocking pool when none is given.
  explicit SnapshotWriter(Write write,
                          std::optional<boost::asio::any_io_executor> pool = std::nullopt)
      : shared_(std::make_shared<Shared>(std::move(write), std::move(pool))) {}

  // Hands the snapshot over; call it under the store's lock, right after the copy, so that
  // snapshots arrive in the order they were taken. It only queues: the write starts on the pool.
  PendingWrite submit(Snapshot snapshot) {
    std::optional<Snapshot> replaced; // freed after the writer's own lock
    std::optional<PendingWrite> pending;
    bool start = false;
    {
      std::lock_guard lock(shared_->mutex);
      replaced = std::exchange(shared_->waiting, std::move(snapshot));
      if (!shared_->waiting_write)
        shared_->waiting_write.emplace();
      pending = shared_->waiting_write;
      start = !std::exchange(shared_->writing, true);
    }
    if (start) {
      boost::asio::post(shared_->pool.value_or(async::default_runtime().blocking_executor()),
                        [shared = shared_] { drain(*shared); });
    }
    return *pending;
  }

  // submit() and the wait for its write, for callers that hold no lock of their own.
  boost::asio::awaitable<Status> save(Snapshot snapshot) {
    const PendingWrite pending = submit(std::move(snapshot));
    co_return co_await pending.written();
  }

private:
  struct Shared {
    Shared(Write write, std::optional<boost::asio::any_io_executor> pool)
        : write(std::move(write)), pool(std::move(pool)) {}

    const Write write;
    const std::optional<boost::asio::any_io_executor> pool;
    std::mutex mutex;
    std::optional<Snapshot> waiting;
    std::optional<PendingWrite> waiting_write;
    bool writing = false;
  };

  // Writes whatever waits until nothing does; the pool job owns the shared state, so what was
  // handed over is written even when the writer itself is gone.
  static void drain(Shared& shared) {
    for (;;) {
      std::optional<Snapshot> snapshot;
      std::optional<PendingWrite> pending;
      {
        std::lock_guard lock(shared.mutex);
        if (!shared.waiting) {
          shared.writing = false;
          return;
        }
        snapshot = std::exchange(shared.waiting, std::nullopt);
        pending = std::exchange(shared.waiting_write, std::nullopt);
      }
      Status written;
      try {
        written = shared.write(*snapshot);
      } catch (...) {
        written = detail::broken_write();
      }
      pending->finish(std::move(written));
    }
  }

  std::shared_ptr<Shared> shared_;
};

} // namespace kavro::fs

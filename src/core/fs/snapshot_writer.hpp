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
#include <chrono>
#include <condition_variable>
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
//
// What was handed over reaches the file even when the program stops: the writer is a hand-over
// of the runtime that owns its pool (Runtime::finish_at_shutdown), so the runtime's shutdown
// writes the waiting snapshot on the stopping thread before the pool goes, and a snapshot handed
// over after that is written by whoever hands it over.
template <class Snapshot> class SnapshotWriter {
public:
  using Write = std::function<Status(const Snapshot&)>;

  // Writes on `pool`, or on the default runtime's blocking pool when none is given (that runtime
  // is started only by the first write that needs it).
  explicit SnapshotWriter(Write write,
                          std::optional<boost::asio::any_io_executor> pool = std::nullopt)
      : shared_(std::make_shared<Shared>(std::move(write), std::move(pool))) {}

  // Hands the snapshot over; call it under the store's lock, right after the copy, so that
  // snapshots arrive in the order they were taken. It only queues: the write starts on the pool.
  PendingWrite submit(Snapshot snapshot) {
    std::optional<Snapshot> replaced; // freed after the writer's own lock
    std::optional<PendingWrite> pending;
    bool post = false;
    bool write_here = false;
    bool enlist = false;
    {
      std::lock_guard lock(shared_->mutex);
      replaced = std::exchange(shared_->waiting, std::move(snapshot));
      if (!shared_->waiting_write)
        shared_->waiting_write.emplace();
      pending = shared_->waiting_write;
      if (shared_->without_pool) {
        write_here = !shared_->active;
        shared_->active = true;
      } else if (!shared_->scheduled && !shared_->active) {
        shared_->scheduled = true;
        post = true;
        enlist = !std::exchange(shared_->enlisted, true);
      }
    }
    if (post)
      shared_->start_on_pool(enlist);
    if (write_here)
      shared_->write_waiting();
    return *pending;
  }

  // submit() and the wait for its write, for callers that hold no lock of their own.
  boost::asio::awaitable<Status> save(Snapshot snapshot) {
    const PendingWrite pending = submit(std::move(snapshot));
    co_return co_await pending.written();
  }

  // Whether nothing waits to be written and no write runs.
  [[nodiscard]] bool idle() const {
    std::lock_guard lock(shared_->mutex);
    return !shared_->waiting && !shared_->active;
  }

private:
  struct Shared final : async::PoolHandover, std::enable_shared_from_this<Shared> {
    Shared(Write write, std::optional<boost::asio::any_io_executor> pool)
        : write(std::move(write)), pool(std::move(pool)) {}

    // Posts the drain; the first time, enlists the writer with the runtime of its pool.
    void start_on_pool(bool enlist) {
      const boost::asio::any_io_executor executor =
          pool ? *pool : boost::asio::any_io_executor(async::default_runtime().blocking_executor());
      if (enlist) {
        if (async::Runtime* owner = async::Runtime::owning(executor))
          owner->finish_at_shutdown(this->weak_from_this());
      }
      // The pool job owns the shared state, so what was handed over is written even when the
      // writer itself is gone.
      boost::asio::post(executor, [shared = this->shared_from_this()] { shared->drain(); });
    }

    void drain() {
      {
        std::lock_guard lock(mutex);
        scheduled = false;
        // Already written, or being written by the stopping thread.
        if (active || !waiting)
          return;
        active = true;
      }
      write_waiting();
    }

    // Writes whatever waits until nothing does; the caller has set `active`.
    void write_waiting() {
      for (;;) {
        std::optional<Snapshot> snapshot;
        std::optional<PendingWrite> pending;
        {
          std::lock_guard lock(mutex);
          if (!waiting) {
            active = false;
            drained.notify_all();
            return;
          }
          snapshot = std::exchange(waiting, std::nullopt);
          pending = std::exchange(waiting_write, std::nullopt);
        }
        Status written;
        try {
          written = write(*snapshot);
        } catch (...) {
          written = detail::broken_write();
        }
        pending->finish(std::move(written));
      }
    }

    void finish_without_pool(std::chrono::steady_clock::time_point deadline) override {
      {
        std::unique_lock lock(mutex);
        without_pool = true;
        // A write running on the pool ends first, so writes never overlap; one that does not
        // end by the deadline takes what waits with it when it does.
        if (!drained.wait_until(lock, deadline, [this] { return !active; }) || !waiting)
          return;
        active = true;
      }
      write_waiting();
    }

    const Write write;
    const std::optional<boost::asio::any_io_executor> pool;
    std::mutex mutex;
    std::condition_variable drained;
    std::optional<Snapshot> waiting;
    std::optional<PendingWrite> waiting_write;
    // A drain is posted and has not begun.
    bool scheduled = false;
    // Someone writes: a drain on the pool, the stopping thread, or a caller after the pool.
    bool active = false;
    // Known to the runtime of the pool.
    bool enlisted = false;
    // The pool is gone: every later snapshot is written by whoever hands it over.
    bool without_pool = false;
  };

  std::shared_ptr<Shared> shared_;
};

} // namespace kavro::fs

/*
 * The shared outcome behind PendingWrite: copies of one pending write hold the same WriteOutcome,
 * so a finish() through one copy ends the wait of every other. The status and the wait queue share
 * one mutex.
 */
#include "core/fs/snapshot_writer.hpp"

#include "core/async/detail/wait_queue.hpp"
#include "core/fs/atomic_save.hpp"

namespace kavro::fs {

namespace detail {

struct WriteOutcome {
  std::mutex mutex;
  std::optional<Status> status;
  async::detail::WaitQueue waiters{mutex};
};

Status broken_write() {
  return fail(kAtomicSaveFailed);
}

} // namespace detail

PendingWrite::PendingWrite() : outcome_(std::make_shared<detail::WriteOutcome>()) {}

PendingWrite::PendingWrite(std::shared_ptr<detail::WriteOutcome> outcome)
    : outcome_(std::move(outcome)) {}

PendingWrite PendingWrite::finished(Status status) {
  PendingWrite done;
  done.finish(std::move(status));
  return done;
}

boost::asio::awaitable<Status> PendingWrite::written() const {
  // A reference of the coroutine's own keeps the outcome alive while it is suspended, even if the
  // PendingWrite is destroyed meanwhile.
  const auto outcome = outcome_;
  co_await async::detail::wait_until(outcome->waiters,
                                     [&outcome] { return outcome->status.has_value(); });
  std::lock_guard lock(outcome->mutex);
  co_return *outcome->status;
}

std::optional<Status> PendingWrite::outcome() const {
  std::lock_guard lock(outcome_->mutex);
  return outcome_->status;
}

void PendingWrite::finish(Status status) const {
  // Declared before the lock, so it is destroyed only after the mutex is released.
  async::detail::Wakeups wakeups;
  std::lock_guard lock(outcome_->mutex);
  outcome_->status = std::move(status);
  outcome_->waiters.wake_all(0, wakeups);
}

} // namespace kavro::fs

#pragma once

// Waiting on several queues at once in the waiting coroutine itself: one Waiter in each queue
// calls back into the coroutine, the first wake (or the deadline) resumes it, and on its way out
// the other Waiters leave their queues. Nothing is spawned and no losing wait is cancelled, so
// a wait that loses costs no task and no exception.

#include "core/async/detail/wait_queue.hpp"

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <utility>

namespace kavro::async::detail {

// Where a waiter of one primitive waits, and what it waits for: `ready(context)` is called with
// the queue's lock held, and whoever makes it true wakes the queue.
struct ReadyCheck {
  WaitQueue* queue = nullptr;
  const void* context = nullptr;
  bool (*ready)(const void* context) = nullptr;
};

// Returns as soon as one check holds, true; false once `deadline` has passed with none holding.
// A wake may be spurious: the caller looks again. Throws operation_aborted when cancelled.
boost::asio::awaitable<bool>
wait_any_ready(std::span<const ReadyCheck> checks,
               std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

// A single check's wait, kept alive by `keep` (the primitive's state) for its length.
template <class Keep>
boost::asio::awaitable<void> wait_ready([[maybe_unused]] std::shared_ptr<Keep> keep,
                                        ReadyCheck check) {
  co_await wait_until(*check.queue, [&] { return check.ready(check.context); });
}

} // namespace kavro::async::detail

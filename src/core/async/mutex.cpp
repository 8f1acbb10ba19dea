#include "core/async/mutex.hpp"

namespace kavro::async {

boost::asio::awaitable<MutexGuard> Mutex::lock() {
  // The semaphore is never closed, so acquiring only ends with the permit or by cancellation.
  auto permit = co_await permits_.acquire(1);
  co_return MutexGuard(std::move(*permit));
}

std::optional<MutexGuard> Mutex::try_lock() {
  auto permit = permits_.try_acquire(1);
  if (!permit)
    return std::nullopt;
  return MutexGuard(std::move(*permit));
}

} // namespace kavro::async

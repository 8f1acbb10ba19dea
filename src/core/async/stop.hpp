#pragma once

// Asking long work to stop. The owner of the work keeps a StopSource (a registry entry, a
// command's record); the work holds a StopToken of it and waits on the token beside whatever it
// waits for, in a select, so a stop wakes it at once: nothing looks at a flag on a timer. A stop
// is requested once and stays requested. Blocking code (a digest loop on the blocking pool) looks
// at stop_requested() between its steps.

#include "core/async/detail/receive.hpp"
#include "core/async/detail/wait_many.hpp"
#include "core/async/detail/wait_queue.hpp"

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

namespace kavro::async {

namespace detail {

struct StopState {
  std::mutex mutex;
  std::atomic<bool> requested{false};
  WaitQueue waiters{mutex};
};

} // namespace detail

// What work holds, and what select waits on (by reference, const or not). A default token
// belongs to no source and never stops. Copies share the stop.
class StopToken {
public:
  // What select gives when the stop wins.
  using output_type = std::monostate;

  StopToken() : state_(std::make_shared<detail::StopState>()) {}

  [[nodiscard]] bool stop_requested() const noexcept {
    return state_->requested.load(std::memory_order_acquire);
  }

  // Ends once the stop is requested (at once when it was already).
  boost::asio::awaitable<void> stopped() const {
    static_cast<void>(co_await detail::receive(*this));
  }

  // The select protocol (see detail/receive.hpp).
  std::optional<output_type> poll() const {
    if (stop_requested())
      return output_type{};
    return std::nullopt;
  }
  boost::asio::awaitable<void> ready() const { return detail::wait_ready(state_, ready_check()); }
  detail::ReadyCheck ready_check() const noexcept {
    return {&state_->waiters, state_.get(), [](const void* state) {
              return static_cast<const detail::StopState*>(state)->requested.load(
                  std::memory_order_acquire);
            }};
  }

private:
  friend class StopSource;
  explicit StopToken(std::shared_ptr<detail::StopState> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::StopState> state_;
};

// What the owner of the work keeps. Copies share the stop.
class StopSource {
public:
  StopSource() : state_(std::make_shared<detail::StopState>()) {}

  // Requests the stop and wakes every waiting token; true for the call that made the request.
  // Safe under the caller's own locks: the waiters resume on their executors after it returns.
  bool request_stop() {
    detail::Wakeups wakeups;
    std::lock_guard lock(state_->mutex);
    if (state_->requested.exchange(true, std::memory_order_acq_rel))
      return false;
    state_->waiters.wake_all(0, wakeups);
    return true;
  }

  [[nodiscard]] bool stop_requested() const noexcept {
    return state_->requested.load(std::memory_order_acquire);
  }

  [[nodiscard]] StopToken token() const { return StopToken(state_); }

  // Two handles of one stop.
  friend bool operator==(const StopSource& a, const StopSource& b) noexcept {
    return a.state_ == b.state_;
  }

private:
  std::shared_ptr<detail::StopState> state_;
};

} // namespace kavro::async

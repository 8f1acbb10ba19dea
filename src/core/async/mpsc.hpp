#pragma once

// Multi-producer, single-consumer channels, bounded and unbounded. Values arrive in the order they
// were sent; blocked senders of a bounded channel get space in the order they started waiting.
// The receiver sees the channel closed once every sender is gone and the queue is drained; the
// senders see it closed once the receiver is gone. A value stays in the channel until the
// receiver takes it: cancelling a receive (or losing a select) never drops one.

#include "core/async/detail/receive.hpp"
#include "core/async/detail/shared_sender.hpp"
#include "core/async/detail/unique_end.hpp"
#include "core/async/detail/wait_many.hpp"
#include "core/async/detail/wait_queue.hpp"

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <deque>
#include <expected>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace kavro::async::mpsc {

enum class SendError { closed };
enum class TrySendError { full, closed };
enum class TryRecvError { empty, closed };

inline constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

namespace detail {

namespace base = kavro::async::detail;

// Grants of a blocked sender's wake.
inline constexpr std::size_t kRefused = 0;
inline constexpr std::size_t kSent = 1;

template <class T> struct SendWaiter final : base::Waiter {
  using Waiter::Waiter;
  std::optional<T> value;
};

template <class T> struct State {
  explicit State(std::size_t capacity) : capacity(capacity) {}

  std::mutex mutex;
  std::deque<T> queue;
  const std::size_t capacity;
  std::size_t senders = 1;
  bool receiver_gone = false;
  base::WaitQueue readers{mutex};
  base::WaitQueue blocked_senders{mutex};

  // The rest is called with the lock held.

  // Queues the value unless the receiver is gone or there is no room; a blocked sender ahead
  // means no room, so nobody overtakes it.
  std::optional<TrySendError> offer(T& value, base::Wakeups& wakeups) {
    if (receiver_gone)
      return TrySendError::closed;
    if (queue.size() >= capacity || !blocked_senders.empty())
      return TrySendError::full;
    queue.push_back(std::move(value));
    readers.wake_all(0, wakeups);
    return std::nullopt;
  }

  std::optional<T> take(base::Wakeups& wakeups) {
    if (queue.empty())
      return std::nullopt;
    std::optional<T> value(std::move(queue.front()));
    queue.pop_front();
    // The freed place goes straight to the longest-waiting sender.
    if (auto* sender = static_cast<SendWaiter<T>*>(blocked_senders.front())) {
      queue.push_back(std::move(*sender->value));
      blocked_senders.wake(*sender, kSent, wakeups);
    }
    return value;
  }
};

} // namespace detail

template <class T> class Receiver : public detail::base::UniqueEnd<Receiver<T>, detail::State<T>> {
public:
  // What recv() gives: a value, or nullopt once the channel is closed and drained.
  using output_type = std::optional<T>;

  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::State<T>> state) noexcept
      : detail::base::UniqueEnd<Receiver<T>, detail::State<T>>(std::move(state)) {}

  boost::asio::awaitable<output_type> recv() { return detail::base::receive(*this); }

  std::expected<T, TryRecvError> try_recv() {
    return detail::base::try_receive<T>(*this, TryRecvError::empty, TryRecvError::closed);
  }

  // Values waiting in the channel now.
  std::size_t size() const {
    std::lock_guard lock(state_->mutex);
    return state_->queue.size();
  }
  std::size_t capacity() const noexcept { return state_->capacity; }

  // The select protocol (see detail/receive.hpp).
  std::optional<output_type> poll() {
    detail::base::Wakeups wakeups;
    std::lock_guard lock(state_->mutex);
    if (auto value = state_->take(wakeups))
      return output_type(std::move(*value));
    // Closed and drained: a poll result holding the empty output that recv() ends with.
    if (state_->senders == 0)
      return std::optional<output_type>(std::in_place);
    return std::nullopt;
  }

  boost::asio::awaitable<void> ready() { return detail::base::wait_ready(state_, ready_check()); }
  detail::base::ReadyCheck ready_check() const noexcept {
    return {&state_->readers, state_.get(), [](const void* state) {
              const auto& shared = *static_cast<const detail::State<T>*>(state);
              return !shared.queue.empty() || shared.senders == 0;
            }};
  }

private:
  friend detail::base::UniqueEnd<Receiver<T>, detail::State<T>>;
  using detail::base::UniqueEnd<Receiver<T>, detail::State<T>>::state_;

  static void on_drop(detail::State<T>& state) noexcept {
    // Destroyed after the unlock: a value may own a sender of this very channel.
    std::deque<T> dropped;
    detail::base::Wakeups wakeups;
    std::lock_guard lock(state.mutex);
    state.receiver_gone = true;
    dropped.swap(state.queue);
    state.blocked_senders.wake_all(detail::kRefused, wakeups);
  }
};

// Sender of a bounded channel; copies count as further senders.
template <class T> class Sender : public detail::base::SharedSender<detail::State<T>> {
public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::State<T>> state) noexcept
      : detail::base::SharedSender<detail::State<T>>(std::move(state)) {}

  // Waits for space (behind earlier blocked senders); fails once the receiver is gone. A send
  // cancelled while waiting sends nothing.
  boost::asio::awaitable<std::expected<void, SendError>> send(T value) {
    auto state = this->state_;
    detail::SendWaiter<T> waiter(state->blocked_senders);
    std::optional<TrySendError> refused;
    {
      detail::base::Wakeups wakeups;
      std::lock_guard lock(state->mutex);
      refused = state->offer(value, wakeups);
      if (refused == TrySendError::full) {
        waiter.value.emplace(std::move(value));
        state->blocked_senders.push_back(waiter);
      }
    }
    if (refused == TrySendError::full) {
      co_await waiter.wait();
      if (waiter.grant() == detail::kSent)
        refused.reset();
    }
    if (refused)
      co_return std::unexpected(SendError::closed);
    co_return std::expected<void, SendError>();
  }

  std::expected<void, TrySendError> try_send(T value) {
    detail::base::Wakeups wakeups;
    std::lock_guard lock(this->state_->mutex);
    if (auto refused = this->state_->offer(value, wakeups))
      return std::unexpected(*refused);
    return {};
  }

  bool is_closed() const {
    std::lock_guard lock(this->state_->mutex);
    return this->state_->receiver_gone;
  }

  // Sends of this channel waiting for space now.
  std::size_t waiting_sends() const {
    std::lock_guard lock(this->state_->mutex);
    return this->state_->blocked_senders.size();
  }
};

// Sender of an unbounded channel: sending never waits.
template <class T> class UnboundedSender : public detail::base::SharedSender<detail::State<T>> {
public:
  UnboundedSender() = default;
  explicit UnboundedSender(std::shared_ptr<detail::State<T>> state) noexcept
      : detail::base::SharedSender<detail::State<T>>(std::move(state)) {}

  std::expected<void, SendError> send(T value) {
    detail::base::Wakeups wakeups;
    std::lock_guard lock(this->state_->mutex);
    if (this->state_->offer(value, wakeups))
      return std::unexpected(SendError::closed);
    return {};
  }

  bool is_closed() const {
    std::lock_guard lock(this->state_->mutex);
    return this->state_->receiver_gone;
  }
};

// A channel holding at most `capacity` values (at least 1).
template <class T> std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto state = std::make_shared<detail::State<T>>(std::max<std::size_t>(capacity, 1));
  return {Sender<T>(state), Receiver<T>(state)};
}

template <class T> std::pair<UnboundedSender<T>, Receiver<T>> unbounded_channel() {
  auto state = std::make_shared<detail::State<T>>(kUnbounded);
  return {UnboundedSender<T>(state), Receiver<T>(state)};
}

} // namespace kavro::async::mpsc

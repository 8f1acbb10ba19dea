#pragma once

// A multi-producer, multi-consumer channel in which every receiver sees every value sent after it
// subscribed. The channel keeps the last `capacity` values; a receiver that falls further behind
// gets a lagged error telling how many values it missed, then goes on from the oldest value still
// kept. Receivers see the channel closed once every sender is gone and they have read the rest.

#include "core/async/detail/receive.hpp"
#include "core/async/detail/shared_sender.hpp"
#include "core/async/detail/unique_end.hpp"
#include "core/async/detail/wait_many.hpp"
#include "core/async/detail/wait_queue.hpp"

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace kavro::async::broadcast {

class RecvError {
public:
  enum class Kind { closed, lagged };

  static RecvError closed() noexcept { return RecvError(Kind::closed, 0); }
  static RecvError lagged(std::uint64_t missed) noexcept { return RecvError(Kind::lagged, missed); }

  Kind kind() const noexcept { return kind_; }
  // How many values a lagged receiver missed.
  std::uint64_t missed() const noexcept { return missed_; }

  friend bool operator==(const RecvError&, const RecvError&) = default;

private:
  RecvError(Kind kind, std::uint64_t missed) noexcept : kind_(kind), missed_(missed) {}

  Kind kind_;
  std::uint64_t missed_;
};

namespace detail {

namespace base = kavro::async::detail;

template <class T> struct State {
  explicit State(std::size_t capacity) : capacity(capacity) {}

  std::mutex mutex;
  // The kept values; the first one has sequence number `first`.
  std::deque<T> kept;
  std::uint64_t first = 0;
  const std::size_t capacity;
  std::size_t senders = 1;
  std::size_t receivers = 0;
  base::WaitQueue readers{mutex};

  // Sequence number of the next value to be sent (with the lock held).
  std::uint64_t end() const noexcept { return first + kept.size(); }
};

} // namespace detail

template <class T> class Receiver : public detail::base::UniqueEnd<Receiver<T>, detail::State<T>> {
public:
  using output_type = std::expected<T, RecvError>;

  Receiver() = default;
  // Receives the values sent from now on.
  explicit Receiver(std::shared_ptr<detail::State<T>> state)
      : detail::base::UniqueEnd<Receiver<T>, detail::State<T>>(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
    next_ = state_->end();
  }

  boost::asio::awaitable<output_type> recv() { return detail::base::receive(*this); }

  // The select protocol (see detail/receive.hpp).
  std::optional<output_type> poll() {
    std::lock_guard lock(state_->mutex);
    if (next_ < state_->first) {
      const std::uint64_t missed = state_->first - next_;
      next_ = state_->first;
      return output_type(std::unexpected(RecvError::lagged(missed)));
    }
    if (next_ < state_->end()) {
      output_type value(state_->kept[static_cast<std::size_t>(next_ - state_->first)]);
      ++next_;
      return value;
    }
    if (state_->senders == 0)
      return output_type(std::unexpected(RecvError::closed()));
    return std::nullopt;
  }

  boost::asio::awaitable<void> ready() { return detail::base::wait_ready(state_, ready_check()); }
  detail::base::ReadyCheck ready_check() const noexcept {
    return {&state_->readers, this, [](const void* self) {
              const auto& receiver = *static_cast<const Receiver*>(self);
              return receiver.next_ < receiver.state_->end() || receiver.state_->senders == 0;
            }};
  }

  // Values sent that this receiver has not taken yet: the next write position minus its next
  // read position (overwritten ones included).
  std::uint64_t backlog() const {
    std::lock_guard lock(state_->mutex);
    return state_->end() - next_;
  }

private:
  friend detail::base::UniqueEnd<Receiver<T>, detail::State<T>>;
  using detail::base::UniqueEnd<Receiver<T>, detail::State<T>>::state_;

  static void on_drop(detail::State<T>& state) noexcept {
    std::lock_guard lock(state.mutex);
    --state.receivers;
  }

  std::uint64_t next_ = 0;
};

template <class T> class Sender : public detail::base::SharedSender<detail::State<T>> {
public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::State<T>> state) noexcept
      : detail::base::SharedSender<detail::State<T>>(std::move(state)) {}

  // Sends to every current receiver and returns how many there are; with none, the value is
  // dropped (later subscribers only see later values). Waiting receivers resume as
  // continuations of the sender: a sender on a runtime thread hands them that thread once its
  // handler returns instead of waking an idle thread per receiver, so a sender goes back to
  // waiting soon after sending.
  std::size_t send(T value) {
    std::optional<T> evicted; // destroyed after the unlock
    std::size_t receivers = 0;
    {
      detail::base::Wakeups wakeups(detail::base::WakeHint::after_waker);
      std::lock_guard lock(this->state_->mutex);
      auto& state = *this->state_;
      receivers = state.receivers;
      if (receivers == 0) {
        evicted.emplace(std::move(value));
      } else {
        state.kept.push_back(std::move(value));
        if (state.kept.size() > state.capacity) {
          evicted.emplace(std::move(state.kept.front()));
          state.kept.pop_front();
          ++state.first;
        }
        state.readers.wake_all(0, wakeups);
      }
    }
    return receivers;
  }

  Receiver<T> subscribe() const { return Receiver<T>(this->state_); }

  std::size_t receiver_count() const {
    std::lock_guard lock(this->state_->mutex);
    return this->state_->receivers;
  }
};

// A channel keeping the last `capacity` values (at least 1).
template <class T> std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto state = std::make_shared<detail::State<T>>(std::max<std::size_t>(capacity, 1));
  Receiver<T> receiver(state);
  return {Sender<T>(std::move(state)), std::move(receiver)};
}

} // namespace kavro::async::broadcast

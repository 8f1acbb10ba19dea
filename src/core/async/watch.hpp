#pragma once

// A single-producer channel that keeps only the latest value. Receivers borrow the current value
// at any time and wait with changed() for a version newer than the last one they saw. Values are
// shared immutable snapshots, so a borrow holds no lock and stays valid across awaits.

#include "core/async/detail/receive.hpp"
#include "core/async/detail/unique_end.hpp"
#include "core/async/detail/wait_many.hpp"
#include "core/async/detail/wait_queue.hpp"

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace kavro::async::watch {

enum class RecvError { closed };

namespace detail {

namespace base = kavro::async::detail;

template <class T> struct State {
  explicit State(T initial) : value(std::make_shared<const T>(std::move(initial))) {}

  std::mutex mutex;
  std::shared_ptr<const T> value;
  std::uint64_t version = 0;
  bool sender_gone = false;
  std::size_t receivers = 0;
  base::WaitQueue readers{mutex};
};

} // namespace detail

template <class T> class Receiver {
public:
  // What changed() gives: a newer version was seen, or the sender is gone with nothing newer.
  using output_type = std::expected<void, RecvError>;

  Receiver() = default;
  // Starts out having seen the current version.
  explicit Receiver(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {
    if (!state_)
      return;
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
    seen_ = state_->version;
  }
  Receiver(const Receiver& other) : Receiver(other.state_) { seen_ = other.seen_; }
  Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)), seen_(other.seen_) {}
  Receiver& operator=(Receiver other) noexcept {
    std::swap(state_, other.state_);
    std::swap(seen_, other.seen_);
    return *this;
  }
  ~Receiver() {
    if (!state_)
      return;
    std::lock_guard lock(state_->mutex);
    --state_->receivers;
  }

  std::shared_ptr<const T> borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  // The current value, which now counts as seen.
  std::shared_ptr<const T> borrow_and_update() {
    std::lock_guard lock(state_->mutex);
    seen_ = state_->version;
    return state_->value;
  }

  bool has_changed() const {
    std::lock_guard lock(state_->mutex);
    return state_->version != seen_;
  }

  // Waits for a version newer than the last seen one and marks it seen.
  boost::asio::awaitable<output_type> changed() { return detail::base::receive(*this); }

  // The select protocol (see detail/receive.hpp).
  std::optional<output_type> poll() {
    std::lock_guard lock(state_->mutex);
    if (state_->version != seen_) {
      seen_ = state_->version;
      return std::optional<output_type>(std::in_place);
    }
    if (state_->sender_gone)
      return output_type(std::unexpected(RecvError::closed));
    return std::nullopt;
  }

  boost::asio::awaitable<void> ready() { return detail::base::wait_ready(state_, ready_check()); }
  detail::base::ReadyCheck ready_check() const noexcept {
    return {&state_->readers, this, [](const void* self) {
              const auto& receiver = *static_cast<const Receiver*>(self);
              return receiver.state_->version != receiver.seen_ || receiver.state_->sender_gone;
            }};
  }

private:
  std::shared_ptr<detail::State<T>> state_;
  std::uint64_t seen_ = 0;
};

template <class T> class Sender : public detail::base::UniqueEnd<Sender<T>, detail::State<T>> {
public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::State<T>> state) noexcept
      : detail::base::UniqueEnd<Sender<T>, detail::State<T>>(std::move(state)) {}

  // Replaces the value and wakes every receiver waiting in changed().
  void send(T value) {
    std::shared_ptr<const T> replaced = std::make_shared<const T>(std::move(value));
    {
      detail::base::Wakeups wakeups;
      std::lock_guard lock(state_->mutex);
      std::swap(state_->value, replaced);
      ++state_->version;
      state_->readers.wake_all(0, wakeups);
    }
    // `replaced` now holds the old value, released here, after the unlock.
  }

  std::shared_ptr<const T> borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  Receiver<T> subscribe() const { return Receiver<T>(state_); }

  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
  }

private:
  friend detail::base::UniqueEnd<Sender<T>, detail::State<T>>;
  using detail::base::UniqueEnd<Sender<T>, detail::State<T>>::state_;

  static void on_drop(detail::State<T>& state) noexcept { detail::base::mark_sender_gone(state); }
};

template <class T> std::pair<Sender<T>, Receiver<T>> channel(T initial) {
  auto state = std::make_shared<detail::State<T>>(std::move(initial));
  return {Sender<T>(state), Receiver<T>(state)};
}

} // namespace kavro::async::watch

#pragma once

// A channel for exactly one value: the receiver gets the value, or learns that the sender was
// dropped without sending.

#include "core/async/detail/receive.hpp"
#include "core/async/detail/unique_end.hpp"
#include "core/async/detail/wait_many.hpp"
#include "core/async/detail/wait_queue.hpp"

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace kavro::async::oneshot {

enum class RecvError { sender_dropped };
enum class TryRecvError { empty, sender_dropped };

namespace detail {

namespace base = kavro::async::detail;

template <class T> struct State {
  std::mutex mutex;
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
  base::WaitQueue readers{mutex};
};

} // namespace detail

template <class T> class Sender : public detail::base::UniqueEnd<Sender<T>, detail::State<T>> {
public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::State<T>> state) noexcept
      : detail::base::UniqueEnd<Sender<T>, detail::State<T>>(std::move(state)) {}

  // Hands the value over and uses the sender up; false (value dropped) when the receiver is
  // gone or the sender was used already.
  bool send(T value) {
    if (!state_)
      return false;
    std::optional<T> refused; // destroyed after the unlock
    {
      std::lock_guard lock(state_->mutex);
      if (state_->receiver_gone)
        refused.emplace(std::move(value));
      else
        state_->value.emplace(std::move(value));
    }
    this->drop(); // wakes the receiver
    return !refused;
  }

  // True once the receiver is gone.
  bool is_closed() const {
    if (!state_)
      return true;
    std::lock_guard lock(state_->mutex);
    return state_->receiver_gone;
  }

private:
  friend detail::base::UniqueEnd<Sender<T>, detail::State<T>>;
  using detail::base::UniqueEnd<Sender<T>, detail::State<T>>::state_;

  static void on_drop(detail::State<T>& state) noexcept { detail::base::mark_sender_gone(state); }
};

template <class T> class Receiver : public detail::base::UniqueEnd<Receiver<T>, detail::State<T>> {
public:
  using output_type = std::expected<T, RecvError>;

  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::State<T>> state) noexcept
      : detail::base::UniqueEnd<Receiver<T>, detail::State<T>>(std::move(state)) {}

  // The value, or sender_dropped (also after the value was taken).
  boost::asio::awaitable<output_type> recv() { return detail::base::receive(*this); }

  std::expected<T, TryRecvError> try_recv() {
    return detail::base::try_receive<T>(*this, TryRecvError::empty, TryRecvError::sender_dropped);
  }

  // The select protocol (see detail/receive.hpp).
  std::optional<output_type> poll() {
    std::lock_guard lock(state_->mutex);
    if (state_->value)
      return output_type(std::exchange(state_->value, std::nullopt).value());
    if (state_->sender_gone)
      return output_type(std::unexpected(RecvError::sender_dropped));
    return std::nullopt;
  }

  boost::asio::awaitable<void> ready() { return detail::base::wait_ready(state_, ready_check()); }
  detail::base::ReadyCheck ready_check() const noexcept {
    return {&state_->readers, state_.get(), [](const void* state) {
              const auto& shared = *static_cast<const detail::State<T>*>(state);
              return shared.value.has_value() || shared.sender_gone;
            }};
  }

private:
  friend detail::base::UniqueEnd<Receiver<T>, detail::State<T>>;
  using detail::base::UniqueEnd<Receiver<T>, detail::State<T>>::state_;

  static void on_drop(detail::State<T>& state) noexcept {
    std::optional<T> dropped; // destroyed after the unlock
    std::lock_guard lock(state.mutex);
    state.receiver_gone = true;
    dropped.swap(state.value);
  }
};

template <class T> std::pair<Sender<T>, Receiver<T>> channel() {
  auto state = std::make_shared<detail::State<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

} // namespace kavro::async::oneshot

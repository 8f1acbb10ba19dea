#pragma once

#include "core/async/detail/wait_queue.hpp"

#include <memory>
#include <mutex>
#include <utility>

namespace kavro::async::detail {

// A copyable sending handle that counts the live senders of a channel; when the last one goes,
// the readers are woken to see the channel closed. State needs `mutex`, `senders` (starting at
// 1 for the first handle) and the WaitQueue `readers`.
template <class State> class SharedSender {
public:
  bool valid() const noexcept { return state_ != nullptr; }

protected:
  SharedSender() = default;
  explicit SharedSender(std::shared_ptr<State> state) noexcept : state_(std::move(state)) {}
  SharedSender(const SharedSender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  SharedSender(SharedSender&&) noexcept = default;
  SharedSender& operator=(const SharedSender& other) {
    if (this != &other)
      *this = SharedSender(other);
    return *this;
  }
  SharedSender& operator=(SharedSender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~SharedSender() { release(); }

  std::shared_ptr<State> state_;

private:
  void release() noexcept {
    if (!state_)
      return;
    {
      Wakeups wakeups;
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0)
        state_->readers.wake_all(0, wakeups);
    }
    state_.reset();
  }
};

} // namespace kavro::async::detail

#pragma once

#include "core/async/detail/wait_queue.hpp"

#include <memory>
#include <mutex>
#include <utility>

namespace kavro::async::detail {

// A move-only end of a channel. Dropping it, or assigning another end to it, calls
// `Derived::on_drop(State&)` once, which tells the other side.
template <class Derived, class State> class UniqueEnd {
public:
  bool valid() const noexcept { return state_ != nullptr; }

protected:
  UniqueEnd() = default;
  explicit UniqueEnd(std::shared_ptr<State> state) noexcept : state_(std::move(state)) {}
  UniqueEnd(UniqueEnd&&) noexcept = default;
  UniqueEnd& operator=(UniqueEnd&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~UniqueEnd() { drop(); }

  void drop() noexcept {
    if (!state_)
      return;
    Derived::on_drop(*state_);
    state_.reset();
  }

  std::shared_ptr<State> state_;
};

// The drop of a channel's only sender: the receivers wake to see it gone. State needs `mutex`,
// `sender_gone` and the WaitQueue `readers`.
template <class State> void mark_sender_gone(State& state) noexcept {
  Wakeups wakeups;
  std::lock_guard lock(state.mutex);
  state.sender_gone = true;
  state.readers.wake_all(0, wakeups);
}

} // namespace kavro::async::detail

/*
 * Turns a socket's read readiness into a flag that select can poll. poll() takes the flag or
 * starts a wait, whose completion sets the flag and wakes the readers; all of this shares one
 * locked state.
 */
#include "core/async/readable_socket.hpp"

namespace kavro::async {

namespace asio = boost::asio;

ReadableSocket::ReadableSocket(asio::ip::tcp::socket& socket)
    : socket_(&socket), state_(std::make_shared<State>()) {}

std::optional<ReadableSocket::output_type> ReadableSocket::poll() {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->readable) {
      // Used up here, so the next poll() arms a new wait.
      state_->readable = false;
      return std::monostate{};
    }
    if (state_->waiting)
      return std::nullopt;
    // Set before the wait starts, so a completion on another thread cannot be overwritten by it.
    state_->waiting = true;
  }
  socket_->async_wait(asio::ip::tcp::socket::wait_read,
                      [state = state_](const boost::system::error_code&) {
                        // This completion does nothing else: the select resumes on its thread.
                        detail::Wakeups wakeups(detail::WakeHint::after_waker);
                        std::lock_guard lock(state->mutex);
                        state->waiting = false;
                        state->readable = true;
                        state->readers.wake_all(0, wakeups);
                      });
  return std::nullopt;
}

// Arms nothing itself: a poll() must have started the wait that ends this one.
asio::awaitable<void> ReadableSocket::ready() {
  return detail::wait_ready(state_, ready_check());
}

detail::ReadyCheck ReadableSocket::ready_check() const noexcept {
  return {&state_->readers, state_.get(),
          [](const void* state) { return static_cast<const State*>(state)->readable; }};
}

} // namespace kavro::async

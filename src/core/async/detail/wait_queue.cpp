/*
 * Moves waiters through the states idle, queued and woken under the queue's mutex. A waiter is
 * queued first and its coroutine suspends afterwards, so a wake may come before there is a handler
 * to call: wake() then leaves only the state behind, and suspend() finds it and resumes at once.
 * Handlers to call are gathered in a Wakeups declared ahead of the lock, so they are posted after
 * the unlock. After a wake, claim() makes the waiter idle again; cancel() and leave() take out one
 * that goes without being woken.
 */
#include "core/async/detail/wait_queue.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <cassert>
#include <utility>

namespace kavro::async::detail {

namespace asio = boost::asio;

Wakeups::~Wakeups() {
  for (auto& pending : pending_) {
    // The handler and its result move into the closure because it runs later, when this object and
    // its list are gone.
    auto resume = [handler = std::move(pending.handler), result = pending.result]() mutable {
      std::move(handler)(result);
    };
    if (hint_ == WakeHint::after_waker) {
      asio::defer(pending.executor, std::move(resume));
    } else {
      asio::post(pending.executor, std::move(resume));
    }
  }
}

void Wakeups::add(asio::any_io_executor executor, WakeHandler handler,
                  boost::system::error_code result) {
  pending_.push_back(Pending{std::move(executor), std::move(handler), result});
}

// Installed in the waiting coroutine's cancellation slot. Asio clears the slot when the
// coroutine resumes, so the waiter it points at is alive whenever it is called.
struct CancelWait {
  Waiter* waiter;

  void operator()(asio::cancellation_type_t type) const {
    if (type != asio::cancellation_type::none)
      waiter->queue_.cancel(*waiter);
  }
};

Waiter::~Waiter() {
  queue_.leave(*this);
}

asio::awaitable<void> Waiter::wait(WaitMode mode) {
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
      [this, mode](auto handler) {
        // Executor and slot are read before the handler is moved from.
        asio::any_io_executor executor = asio::get_associated_executor(handler);
        auto slot = asio::get_associated_cancellation_slot(handler);
        queue_.suspend(*this, std::move(executor), WakeHandler(std::move(handler)), slot, mode);
      },
      asio::use_awaitable);

  // The wake and a cancellation can cross: the wake was posted, then the coroutine was told to
  // stop. Handing the wake back keeps it for the next waiter.
  bool hand_back = false;
  // A cancelled wait never gets here, since the co_await above throws. With throw_if_cancelled
  // turned off, the coroutine keeps its wake even in revocable mode.
  if (mode == WaitMode::revocable && co_await asio::this_coro::throw_if_cancelled()) {
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    hand_back = state.cancelled() != asio::cancellation_type::none;
  }
  queue_.claim(*this, hand_back);
  if (hand_back)
    throw boost::system::system_error(asio::error::operation_aborted);
}

// The waiter must already be queued, as for wait(). The empty slot and the uncancellable mode
// leave a wake as the only thing that calls the handler.
void Waiter::arm(asio::any_io_executor executor, WakeHandler handler) {
  queue_.suspend(*this, std::move(executor), std::move(handler), asio::cancellation_slot(),
                 WaitMode::uncancellable);
}

void WaitQueue::push_back(Waiter& waiter) noexcept {
  assert(waiter.state_ == Waiter::State::idle);
  waiter.state_ = Waiter::State::queued;
  waiter.prev_ = tail_;
  waiter.next_ = nullptr;
  if (tail_ != nullptr) {
    tail_->next_ = &waiter;
  } else {
    head_ = &waiter;
  }
  tail_ = &waiter;
  ++size_;
}

// Leaves state_ to the caller, which sets woken or idle under the same lock. With A, B, C queued,
// unlinking B joins A and C; unlinking A makes B the head.
void WaitQueue::unlink(Waiter& waiter) noexcept {
  if (waiter.prev_ != nullptr) {
    waiter.prev_->next_ = waiter.next_;
  } else {
    head_ = waiter.next_;
  }
  if (waiter.next_ != nullptr) {
    waiter.next_->prev_ = waiter.prev_;
  } else {
    tail_ = waiter.prev_;
  }
  waiter.prev_ = nullptr;
  waiter.next_ = nullptr;
  --size_;
}

void WaitQueue::wake(Waiter& waiter, std::size_t grant, Wakeups& wakeups) {
  assert(waiter.state_ == Waiter::State::queued);
  unlink(waiter);
  waiter.state_ = Waiter::State::woken;
  waiter.grant_ = grant;
  // No handler yet means the waiter was queued but has not suspended; the woken state makes
  // suspend() resume it.
  if (waiter.handler_) {
    wakeups.add(std::move(waiter.executor_), std::move(waiter.handler_), {});
  }
}

bool WaitQueue::wake_front(std::size_t grant, Wakeups& wakeups) {
  if (head_ == nullptr)
    return false;
  wake(*head_, grant, wakeups);
  return true;
}

// Each wake unlinks the head, so the loop goes from the oldest waiter to an empty queue.
void WaitQueue::wake_all(std::size_t grant, Wakeups& wakeups) {
  while (head_ != nullptr)
    wake(*head_, grant, wakeups);
}

void WaitQueue::suspend(Waiter& waiter, asio::any_io_executor executor, WakeHandler handler,
                        asio::cancellation_slot slot, WaitMode mode) {
  // Woken before it got here: the coroutine is suspending on this very thread, so its own
  // resumption is the continuation of what runs now.
  Wakeups wakeups(WakeHint::after_waker);
  std::lock_guard lock(mutex_);
  assert(waiter.state_ != Waiter::State::idle);
  if (waiter.state_ == Waiter::State::woken) {
    wakeups.add(std::move(executor), std::move(handler), {});
    return;
  }
  waiter.executor_ = std::move(executor);
  // Swapped in, not move-assigned: Boost 1.81's any_completion_handler move assignment recurses.
  waiter.handler_.swap(handler);
  // Filled before the unlock: after it, a wake on another thread may resume the coroutine and end
  // the frame that holds the waiter.
  if (mode != WaitMode::uncancellable && slot.is_connected()) {
    slot.template emplace<CancelWait>(CancelWait{&waiter});
  }
}

void WaitQueue::cancel(Waiter& waiter) {
  Wakeups wakeups;
  std::lock_guard lock(mutex_);
  // A wake that came first wins: its handler is already on its way, and calling it twice must not
  // happen.
  if (waiter.state_ != Waiter::State::queued || !waiter.handler_)
    return;
  unlink(waiter);
  waiter.state_ = Waiter::State::idle;
  wakeups.add(std::move(waiter.executor_), std::move(waiter.handler_),
              asio::error::operation_aborted);
  // Runs after the unlink and still under the lock, so an override sees the queue without this
  // waiter and can add wakes of its own.
  after_leave(wakeups);
}

void WaitQueue::claim(Waiter& waiter, bool hand_back) {
  Wakeups wakeups;
  std::lock_guard lock(mutex_);
  assert(waiter.state_ == Waiter::State::woken);
  // Idle again, so the waiter can be queued once more and its destructor has nothing left to undo.
  // The grant stays readable for give_back() and the caller.
  waiter.state_ = Waiter::State::idle;
  if (hand_back)
    give_back(waiter, wakeups);
}

void WaitQueue::leave(Waiter& waiter) {
  Wakeups wakeups;
  std::lock_guard lock(mutex_);
  switch (waiter.state_) {
  case Waiter::State::idle:
    return;
  case Waiter::State::queued:
    unlink(waiter);
    waiter.state_ = Waiter::State::idle;
    after_leave(wakeups);
    return;
  // The wake was never claimed: the coroutine was destroyed before it resumed, or the waiter was
  // armed, which never goes through claim().
  case Waiter::State::woken:
    waiter.state_ = Waiter::State::idle;
    give_back(waiter, wakeups);
    return;
  }
}

} // namespace kavro::async::detail

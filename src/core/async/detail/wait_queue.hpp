#pragma once

// The one waiting mechanism every primitive of this folder is built on: a FIFO of suspended
// coroutines behind the primitive's own std::mutex. The mutex is held only to look at the queue
// and the primitive's state; waiters are resumed by posting to their executor after it is
// released. A waiter that is cancelled while queued leaves the queue at once; a waiter that was
// woken but never acted on the wake hands it back, so no wake-up is ever lost.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <mutex>
#include <vector>

namespace kavro::async::detail {

using WakeHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

// How gathered resumptions reach their executors.
enum class WakeHint {
  // Posted: an idle thread may take each at once, in parallel with the waker.
  parallel,
  // Deferred as continuations of the waker's handler: on a thread of the waiters' io_context
  // they wait in that thread's own queue until the waker's handler returns, then run there
  // without waking another thread (from any other thread they are posted). Only for a waker that
  // suspends right after (a producer handing a unit to its consumers, a completion that merely
  // marks a readiness): one that goes on working, or blocks, would hold its waiters back.
  after_waker,
};

// Resumptions gathered while a lock is held; the destructor posts them. Declare it before the
// lock so that it runs after the unlock: no waiter resumes under the lock or on the waker's stack.
class Wakeups {
public:
  explicit Wakeups(WakeHint hint = WakeHint::parallel) noexcept : hint_(hint) {}
  Wakeups(const Wakeups&) = delete;
  Wakeups& operator=(const Wakeups&) = delete;
  ~Wakeups();

  void add(boost::asio::any_io_executor executor, WakeHandler handler,
           boost::system::error_code result);

private:
  struct Pending {
    boost::asio::any_io_executor executor;
    WakeHandler handler;
    boost::system::error_code result;
  };
  std::vector<Pending> pending_;
  WakeHint hint_;
};

enum class WaitMode {
  // Cancellation while queued ends the wait with operation_aborted.
  cancellable,
  // Cancellable; and a wake that reaches a waiter whose coroutine is being cancelled is handed
  // back instead of being consumed. For wakes that carry something: permits, a notification.
  revocable,
  // Ignores cancellation, for waits that must finish (a parent waiting for its child's end).
  uncancellable,
};

class WaitQueue;
struct CancelWait;

// One coroutine's place in a WaitQueue; lives in the waiting coroutine's frame and can be queued
// again after each wake.
class Waiter {
public:
  explicit Waiter(WaitQueue& queue) noexcept : queue_(queue) {}
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;
  ~Waiter();

  // Suspends until a waker picks this waiter, which the caller queued (WaitQueue::push_back)
  // under the lock; it may be woken already. Throws operation_aborted when cancelled first.
  boost::asio::awaitable<void> wait(WaitMode mode = WaitMode::cancellable);

  // What the waker handed over, in the primitive's own terms; read after wait() returns.
  std::size_t grant() const noexcept { return grant_; }

  // Instead of wait(): the wake calls `handler` on `executor` and nothing cancels it; leaving
  // is the destructor's. For a coroutine that waits on several queues at once (wait_many.hpp).
  void arm(boost::asio::any_io_executor executor, WakeHandler handler);

private:
  friend class WaitQueue;
  friend struct CancelWait;
  enum class State { idle, queued, woken };

  WaitQueue& queue_;
  Waiter* prev_ = nullptr;
  Waiter* next_ = nullptr;
  State state_ = State::idle;
  std::size_t grant_ = 0;
  boost::asio::any_io_executor executor_;
  WakeHandler handler_;
};

class WaitQueue {
public:
  explicit WaitQueue(std::mutex& mutex) noexcept : mutex_(mutex) {}
  WaitQueue(const WaitQueue&) = delete;
  WaitQueue& operator=(const WaitQueue&) = delete;
  virtual ~WaitQueue() = default;

  std::mutex& mutex() const noexcept { return mutex_; }

  // Everything below is called with mutex() held.
  bool empty() const noexcept { return head_ == nullptr; }
  std::size_t size() const noexcept { return size_; }
  Waiter* front() const noexcept { return head_; }
  void push_back(Waiter& waiter) noexcept;
  // Takes the waiter out of the queue and resumes it with `grant`.
  void wake(Waiter& waiter, std::size_t grant, Wakeups& wakeups);
  // False when nobody waits.
  bool wake_front(std::size_t grant, Wakeups& wakeups);
  void wake_all(std::size_t grant, Wakeups& wakeups);

protected:
  // A queued waiter left without a wake (cancelled, or its coroutine destroyed).
  virtual void after_leave(Wakeups&) {}
  // A woken waiter gave its wake back unused.
  virtual void give_back(Waiter&, Wakeups&) {}

private:
  friend class Waiter;
  friend struct CancelWait;

  void unlink(Waiter& waiter) noexcept;
  void suspend(Waiter& waiter, boost::asio::any_io_executor executor, WakeHandler handler,
               boost::asio::cancellation_slot slot, WaitMode mode);
  void cancel(Waiter& waiter);
  void claim(Waiter& waiter, bool hand_back);
  void leave(Waiter& waiter);

  std::mutex& mutex_;
  Waiter* head_ = nullptr;
  Waiter* tail_ = nullptr;
  std::size_t size_ = 0;
};

// Suspends until `ready()` (called with the queue's lock held) is true; anyone who makes it true
// must wake the queue.
template <class Ready>
boost::asio::awaitable<void> wait_until(WaitQueue& queue, Ready ready,
                                        WaitMode mode = WaitMode::cancellable) {
  Waiter waiter(queue);
  {
    std::lock_guard lock(queue.mutex());
    if (ready())
      co_return;
    queue.push_back(waiter);
  }
  co_await waiter.wait(mode);
}

} // namespace kavro::async::detail

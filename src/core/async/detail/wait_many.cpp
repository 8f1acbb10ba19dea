#include "core/async/detail/wait_many.hpp"

#include <array>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace kavro::async::detail {

namespace asio = boost::asio;

namespace {

// The suspended coroutine's handler, taken by whichever of the wakes, the deadline or the
// cancellation comes first; the others find it gone. They only ever touch this, never the
// Waiters, which live in the coroutine's frame.
struct FirstWake {
  std::mutex mutex;
  WakeHandler handler;
  asio::any_io_executor executor;
  bool timed_out = false;

  WakeHandler take(bool by_deadline) {
    std::lock_guard lock(mutex);
    WakeHandler taken;
    if (!handler)
      return taken;
    taken.swap(handler);
    timed_out = by_deadline;
    return taken;
  }
};

// A wake or the deadline arrives on the coroutine's executor (the Waiter's wake and the timer
// are both posted there), so the coroutine resumes from here at once.
void resume_first(const std::shared_ptr<FirstWake>& first, bool by_deadline) {
  if (auto handler = first->take(by_deadline))
    std::move(handler)(boost::system::error_code());
}

struct CancelFirstWake {
  std::shared_ptr<FirstWake> first;

  void operator()(asio::cancellation_type_t type) const {
    if (type == asio::cancellation_type::none)
      return;
    if (auto handler = first->take(false)) {
      asio::post(first->executor, [handler = std::move(handler)]() mutable {
        std::move(handler)(asio::error::operation_aborted);
      });
    }
  }
};

// One Waiter per check. A select waits on a few branches once per value of a busy stream, so the
// first few Waiters live in the waiting coroutine's frame and only more than that are allocated.
class WaiterSet {
public:
  explicit WaiterSet(std::size_t count) {
    if (count > in_frame_.size())
      more_.reserve(count - in_frame_.size());
  }

  Waiter& add(WaitQueue& queue) {
    if (used_ < in_frame_.size())
      return in_frame_[used_++].emplace(queue);
    return *more_.emplace_back(std::make_unique<Waiter>(queue));
  }

  template <class Visit> void for_each(Visit visit) {
    for (std::size_t i = 0; i < used_; ++i)
      visit(*in_frame_[i]);
    for (auto& waiter : more_)
      visit(*waiter);
  }

private:
  std::array<std::optional<Waiter>, 4> in_frame_;
  std::size_t used_ = 0;
  std::vector<std::unique_ptr<Waiter>> more_;
};

} // namespace

asio::awaitable<bool>
wait_any_ready(std::span<const ReadyCheck> checks,
               std::optional<std::chrono::steady_clock::time_point> deadline) {
  WaiterSet waiters(checks.size());
  for (const auto& check : checks) {
    Waiter& waiter = waiters.add(*check.queue);
    std::lock_guard lock(check.queue->mutex());
    if (check.ready(check.context))
      co_return true;
    check.queue->push_back(waiter);
  }
  if (deadline && *deadline <= std::chrono::steady_clock::now())
    co_return false;

  auto first = std::make_shared<FirstWake>();
  std::optional<asio::steady_timer> timer;
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
      [&](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        const asio::any_io_executor executor = asio::get_associated_executor(handler);
        // Once the handler is in place, a wake on another runtime thread may resume the
        // coroutine and end its frame: the waiters, the timer and the slot all live there. The
        // lock holds every wake back until they are all set up (each wake is posted, never run
        // here); the copy keeps the lock itself alive until it is released.
        const std::shared_ptr<FirstWake> keep = first;
        std::lock_guard lock(keep->mutex);
        keep->executor = executor;
        // Swapped in, not move-assigned: Boost 1.81's any_completion_handler move assignment
        // recurses.
        WakeHandler wrapped(std::move(handler));
        keep->handler.swap(wrapped);
        if (slot.is_connected())
          slot.template emplace<CancelFirstWake>(CancelFirstWake{keep});
        waiters.for_each([&](Waiter& waiter) {
          waiter.arm(executor,
                     WakeHandler([keep](boost::system::error_code) { resume_first(keep, false); }));
        });
        if (deadline) {
          timer.emplace(executor, *deadline);
          timer->async_wait([keep](boost::system::error_code error) {
            if (!error)
              resume_first(keep, true);
          });
        }
      },
      asio::use_awaitable);
  std::lock_guard lock(first->mutex);
  co_return !first->timed_out;
}

} // namespace kavro::async::detail

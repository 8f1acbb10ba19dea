/*
 * Parks coroutines in a wait queue that shares one mutex with a single stored permit. A
 * notification goes to the front waiter or becomes the permit, which the next notified() uses up
 * instead of queueing.
 */
#include "core/async/notify.hpp"

#include "core/async/detail/wait_queue.hpp"

#include <mutex>

namespace kavro::async {
namespace detail {
namespace {

// How a waiter was woken: only a notify_one wake is passed on when given back.
constexpr std::size_t kWokenOne = 1;
constexpr std::size_t kWokenAll = 2;

} // namespace

class NotifyQueue final : public WaitQueue {
public:
  NotifyQueue(std::mutex& mutex, bool& permit) : WaitQueue(mutex), permit_(permit) {}

  void notify_one(Wakeups& wakeups) {
    // The permit is a flag, not a count: three calls with nobody waiting let one notified()
    // through.
    if (!wake_front(kWokenOne, wakeups))
      permit_ = true;
  }

private:
  void give_back(Waiter& waiter, Wakeups& wakeups) override {
    // Passing on a wake that went to everyone would wake a later waiter or leave a permit nobody
    // asked for.
    if (waiter.grant() == kWokenOne)
      notify_one(wakeups);
  }

  bool& permit_;
};

struct NotifyState {
  std::mutex mutex;
  bool permit = false;
  // Declared last because it is built from references to the two members above.
  NotifyQueue waiters{mutex, permit};
};

} // namespace detail

Notify::Notify() : state_(std::make_shared<detail::NotifyState>()) {}

Notify::~Notify() = default;

void Notify::notify_one() {
  // Declared before the lock, so it is destroyed after the unlock.
  detail::Wakeups wakeups;
  std::lock_guard lock(state_->mutex);
  state_->waiters.notify_one(wakeups);
}

void Notify::notify_waiters() {
  detail::Wakeups wakeups;
  std::lock_guard lock(state_->mutex);
  state_->waiters.wake_all(detail::kWokenAll, wakeups);
}

boost::asio::awaitable<void> Notify::notified() {
  // Keeps the mutex and queue alive for the waiter below, even if the Notify goes first.
  auto state = state_;
  detail::Waiter waiter(state->waiters);
  {
    std::lock_guard lock(state->mutex);
    if (state->permit) {
      state->permit = false;
      co_return;
    }
    state->waiters.push_back(waiter);
  }
  co_await waiter.wait(detail::WaitMode::revocable);
}

std::size_t Notify::waiter_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiters.size();
}

} // namespace kavro::async

/*
 * Hands out counted permits in arrival order. Semaphore and the permits it gives share one
 * SemaphoreState, whose mutex guards the free count, the closed flag and the queue. An acquire
 * that can't be served at once queues itself and suspends; a release adds to the count, then
 * grants from the front, deducting the permits before the waiter resumes.
 */
#include "core/async/semaphore.hpp"

#include "core/async/detail/wait_queue.hpp"

#include <mutex>
#include <utility>

namespace kavro::async {

namespace asio = boost::asio;

namespace detail {
namespace {

// A waiter's grant is the number of permits it received; 0 means the semaphore closed.
constexpr std::size_t kClosed = 0;

struct AcquireWaiter final : Waiter {
  AcquireWaiter(WaitQueue& queue, std::size_t wanted) : Waiter(queue), wanted(wanted) {}
  std::size_t wanted;
};

} // namespace

// Permits go to the front waiter only: when it needs more than are free, everyone behind it
// waits too, which is what keeps large requests from starving.
class AcquireQueue final : public WaitQueue {
public:
  AcquireQueue(std::mutex& mutex, std::size_t& permits) : WaitQueue(mutex), permits_(permits) {}

  void grant(Wakeups& wakeups) {
    // With 3 free and waiters wanting 2, 2 and 1, the first leaves 1, the second ends the loop,
    // and the third stays queued although 1 would do.
    while (auto* front_waiter = static_cast<AcquireWaiter*>(front())) {
      if (permits_ < front_waiter->wanted)
        return;
      permits_ -= front_waiter->wanted;
      wake(*front_waiter, front_waiter->wanted, wakeups);
    }
  }

private:
  // The front waiter may have been the one holding everyone up.
  void after_leave(Wakeups& wakeups) override { grant(wakeups); }

  // Puts the waiter's grant back and offers it to the next in line; a grant of kClosed is 0, so it
  // adds nothing.
  void give_back(Waiter& waiter, Wakeups& wakeups) override {
    permits_ += waiter.grant();
    grant(wakeups);
  }

  std::size_t& permits_;
};

struct SemaphoreState {
  explicit SemaphoreState(std::size_t initial) : permits(initial) {}

  std::mutex mutex;
  std::size_t permits;
  bool closed = false;
  // Declared last, since it binds to the mutex and the count above and must be destroyed before
  // them.
  AcquireQueue waiters{mutex, permits};

  void release(std::size_t count) {
    // Declared before the lock, so it is destroyed only once the mutex is free.
    Wakeups wakeups;
    std::lock_guard lock(mutex);
    permits += count;
    waiters.grant(wakeups);
  }
};

} // namespace detail

SemaphorePermit::SemaphorePermit(std::shared_ptr<detail::SemaphoreState> state,
                                 std::size_t count) noexcept
    : state_(std::move(state)), count_(count) {}

SemaphorePermit::SemaphorePermit(SemaphorePermit&& other) noexcept
    : state_(std::move(other.state_)), count_(std::exchange(other.count_, 0)) {}

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& other) noexcept {
  if (this != &other) {
    // What this permit held goes back first; overwriting `count_` would lose it.
    release();
    state_ = std::move(other.state_);
    count_ = std::exchange(other.count_, 0);
  }
  return *this;
}

SemaphorePermit::~SemaphorePermit() {
  release();
}

void SemaphorePermit::release() {
  if (state_ && count_ != 0)
    state_->release(count_);
  state_.reset();
  count_ = 0;
}

Semaphore::Semaphore(std::size_t permits)
    : state_(std::make_shared<detail::SemaphoreState>(permits)) {}

Semaphore::~Semaphore() = default;

asio::awaitable<std::expected<SemaphorePermit, AcquireError>>
Semaphore::acquire(std::size_t count) {
  // The frame's own reference keeps the queue alive while suspended, even if the Semaphore is
  // destroyed meanwhile.
  auto state = state_;
  detail::AcquireWaiter waiter(state->waiters, count);
  enum class Outcome { acquired, closed, waiting } outcome = Outcome::waiting;
  {
    // Checking and queueing under one lock leaves no gap in which a release could miss this
    // waiter.
    std::lock_guard lock(state->mutex);
    if (state->closed) {
      outcome = Outcome::closed;
    } else if (state->waiters.empty() && state->permits >= count) {
      state->permits -= count;
      outcome = Outcome::acquired;
    } else {
      state->waiters.push_back(waiter);
    }
  }
  if (outcome == Outcome::closed)
    co_return std::unexpected(AcquireError::closed);
  if (outcome == Outcome::waiting) {
    co_await waiter.wait(detail::WaitMode::revocable);
    // A request for 0 permits is granted 0, which equals kClosed, so only a nonzero request reads
    // 0 as a close.
    if (waiter.grant() == detail::kClosed && count != 0) {
      co_return std::unexpected(AcquireError::closed);
    }
  }
  co_return SemaphorePermit(std::move(state), count);
}

std::expected<SemaphorePermit, TryAcquireError> Semaphore::try_acquire(std::size_t count) {
  std::lock_guard lock(state_->mutex);
  if (state_->closed)
    return std::unexpected(TryAcquireError::closed);
  if (!state_->waiters.empty() || state_->permits < count) {
    return std::unexpected(TryAcquireError::no_permits);
  }
  state_->permits -= count;
  return SemaphorePermit(state_, count);
}

void Semaphore::add_permits(std::size_t count) {
  state_->release(count);
}

void Semaphore::close() {
  detail::Wakeups wakeups;
  std::lock_guard lock(state_->mutex);
  state_->closed = true;
  // The free count stays as it is, and later releases still add to it.
  state_->waiters.wake_all(detail::kClosed, wakeups);
}

bool Semaphore::is_closed() const {
  std::lock_guard lock(state_->mutex);
  return state_->closed;
}

std::size_t Semaphore::available_permits() const {
  std::lock_guard lock(state_->mutex);
  return state_->permits;
}

std::size_t Semaphore::waiter_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiters.size();
}

} // namespace kavro::async

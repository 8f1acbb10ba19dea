/*
 * A clock moved by hand, whose sleepers each park on a notification of their own until advance()
 * reaches their deadline. One mutex guards the time, the recorded deadlines and the parked
 * sleepers.
 */
#include "core/async/manual_time.hpp"

#include "core/async/notify.hpp"

#include <algorithm>

namespace kavro::async {

ManualTime::ManualTime(Sleeps sleeps, Clock::time_point start) : sleeps_(sleeps), now_(start) {}

ManualTime::~ManualTime() = default;

Clock::time_point ManualTime::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

boost::asio::awaitable<void> ManualTime::sleep_until(Clock::time_point deadline) const {
  std::shared_ptr<Notify> wake;
  {
    std::lock_guard lock(mutex_);
    deadlines_.push_back(deadline);
    // The time never goes back here: at 10, a sleep until 7 leaves it at 10, and the check below
    // returns.
    if (sleeps_ == Sleeps::jump)
      now_ = std::max(now_, deadline);
    if (now_ >= deadline)
      co_return;
    wake = std::make_shared<Notify>();
    // Queued under the same lock as the check above, so no advance() can slip between them and
    // miss this sleeper.
    sleepers_.push_back({deadline, wake});
  }
  // A wake that comes before the wait is kept as the notification's permit.
  co_await wake->notified();
}

void ManualTime::advance(Clock::duration duration) {
  std::vector<std::shared_ptr<Notify>> due;
  {
    std::lock_guard lock(mutex_);
    now_ += duration;
    // Due sleepers gather at the back in the order they went to sleep: at time 5, deadlines 9, 5,
    // 7 become 9, 7, 5.
    auto reached = std::stable_partition(sleepers_.begin(), sleepers_.end(),
                                         [&](const Sleeper& s) { return s.deadline > now_; });
    for (auto it = reached; it != sleepers_.end(); ++it)
      due.push_back(it->wake);
    sleepers_.erase(reached, sleepers_.end());
  }
  // Sent after the unlock, from a list that shares ownership of each notification.
  for (const auto& wake : due)
    wake->notify_one();
}

std::vector<Clock::time_point> ManualTime::deadlines() const {
  std::lock_guard lock(mutex_);
  return deadlines_;
}

std::size_t ManualTime::sleeper_count() const {
  std::lock_guard lock(mutex_);
  return sleepers_.size();
}

} // namespace kavro::async

#pragma once

// Time for tests of parts that wait on a schedule: it stands still until advanced, and it keeps
// every deadline a sleeper asked for, so a test checks the waits on the host side instead of
// timing them. Safe to use from several threads.

#include "core/async/time.hpp"

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace kavro::async {

class Notify;

class ManualTime final : public TimeSource {
public:
  // `jump`: a sleep moves the time to its deadline and returns at once. `wait`: a sleep waits
  // until advance() reaches its deadline.
  enum class Sleeps { jump, wait };

  explicit ManualTime(Sleeps sleeps, Clock::time_point start = Clock::now());
  ~ManualTime() override;

  Clock::time_point now() const override;
  boost::asio::awaitable<void> sleep_until(Clock::time_point deadline) const override;

  // Moves the time on and wakes the sleepers whose deadline it reached.
  void advance(Clock::duration duration);

  // Every deadline asked for, in the order of the calls, reached or not.
  std::vector<Clock::time_point> deadlines() const;
  // Sleepers that have not reached their deadline yet.
  std::size_t sleeper_count() const;

private:
  struct Sleeper {
    Clock::time_point deadline;
    std::shared_ptr<Notify> wake;
  };

  Sleeps sleeps_;
  mutable std::mutex mutex_;
  mutable Clock::time_point now_;
  mutable std::vector<Clock::time_point> deadlines_;
  mutable std::vector<Sleeper> sleepers_;
};

} // namespace kavro::async

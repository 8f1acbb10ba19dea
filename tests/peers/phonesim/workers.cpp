/*
 * Runs each piece of work on a thread of its own and hands the caller a flag that asks it to stop.
 * Finished threads are joined at the next spawn, the others in stop_all. Stopping is cooperative:
 * work that ignores its flag holds stop_all up.
 */
#include "tests/peers/phonesim/workers.hpp"

namespace kavro::phonesim {

void Cancellation::cancel() {
  {
    const std::lock_guard lock(mutex_);
    cancelled_ = true;
  }
  changed_.notify_all();
}

bool Cancellation::cancelled() const {
  const std::lock_guard lock(mutex_);
  return cancelled_;
}

bool Cancellation::wait_for(std::chrono::milliseconds duration) {
  std::unique_lock lock(mutex_);
  // The wait yields the flag's value, so the negation gives true only when the full duration
  // passed uncancelled.
  return !changed_.wait_for(lock, duration, [this] { return cancelled_; });
}

void Workers::reap_locked() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (*it->done) {
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

std::shared_ptr<Cancellation> Workers::spawn(std::function<void(Cancellation&)> work) {
  auto cancellation = std::make_shared<Cancellation>();
  const std::lock_guard lock(mutex_);
  if (stopped_) {
    cancellation->cancel();
    return cancellation;
  }
  reap_locked();
  auto done = std::make_shared<bool>(false);
  std::thread thread([this, work = std::move(work), cancellation, done] {
    work(*cancellation);
    const std::lock_guard finished(mutex_);
    *done = true;
  });
  workers_.push_back(Worker{std::move(thread), cancellation, std::move(done)});
  return cancellation;
}

void Workers::stop_all() {
  std::list<Worker> running;
  {
    const std::lock_guard lock(mutex_);
    stopped_ = true;
    // The joins below must run without the mutex, because each ending worker takes it to set its
    // done flag.
    running.swap(workers_);
  }
  for (auto& worker : running) {
    worker.cancellation->cancel();
  }
  for (auto& worker : running) {
    worker.thread.join();
  }
}

} // namespace kavro::phonesim

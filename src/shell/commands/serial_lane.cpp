#include "shell/commands/serial_lane.hpp"

#include <utility>

namespace kavro::shell {

SerialLane::SerialLane() : thread_([this] { run(); }) {}

SerialLane::~SerialLane() {
  stop();
}

void SerialLane::post(Job job) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_)
      return;
    jobs_.push_back(std::move(job));
    ++unfinished_;
  }
  wake_.notify_one();
}

bool SerialLane::post_behind_unfinished(Job& job) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_)
      return true;
    if (unfinished_ == 0)
      return false;
    jobs_.push_back(std::move(job));
    ++unfinished_;
  }
  wake_.notify_one();
  return true;
}

void SerialLane::stop() {
  std::deque<Job> dropped;
  {
    std::lock_guard lock(mutex_);
    if (stopping_)
      return;
    stopping_ = true;
    dropped.swap(jobs_);
    unfinished_ -= dropped.size();
  }
  wake_.notify_one();
  thread_.join();
  // Destroyed here, off the lock: a job's captures may take locks of their own as they go.
  dropped.clear();
}

bool SerialLane::stopping() const {
  std::lock_guard lock(mutex_);
  return stopping_;
}

void SerialLane::run() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty())
        return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    try {
      job();
    } catch (...) {
      // A job that escapes with an exception must not end the lane for every later command.
    }
    // Whatever the job holds goes before the next job may start, as the job itself would.
    job = nullptr;
    std::lock_guard lock(mutex_);
    --unfinished_;
  }
}

} // namespace kavro::shell

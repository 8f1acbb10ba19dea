#include "shell/commands/serial_lane.hpp"

#include <utility>

namespace kavro::shell {

SerialLane::SerialLane() : thread_([this] { run(); }) {}

SerialLane::~SerialLane() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void SerialLane::post(Job job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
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
  }
}

SerialLane& serial_lane() {
  static SerialLane lane;
  return lane;
}

} // namespace kavro::shell

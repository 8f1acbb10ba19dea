#pragma once

// A gate that holds every thread reaching it until the test opens it: how a test stands in for a
// call that blocks (a probe that does not answer, a task stuck on its thread) and knows who is
// held there.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace kavro::testing {

class ThreadGate {
public:
  // Holds the calling thread until the gate opens; lets it through at once after that.
  void pass() {
    std::unique_lock lock(mutex_);
    ++arrived_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
  }
  // How many threads have reached the gate, held or let through.
  int arrived() {
    std::lock_guard lock(mutex_);
    return arrived_;
  }
  // Whether `count` threads reach the gate within `limit`.
  bool wait_arrived(int count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return arrived_ == count; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int arrived_ = 0;
  bool open_ = false;
};

} // namespace kavro::testing

#include "shell/commands/serial_lane.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace kavro::shell {

struct SerialLane::State {
  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable ended;
  std::deque<Job> jobs;
  bool stopping = false;
  // Set by the thread as it returns; what stop() waits for.
  bool finished = false;
  // Set once stop() has settled: the thread joined, or left to a job that did not return.
  std::optional<bool> stopped;

  void run() {
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mutex);
        wake.wait(lock, [this] { return stopping || !jobs.empty(); });
        if (jobs.empty())
          break;
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      try {
        job();
      } catch (...) {
        // A job that escapes with an exception must not end the lane for every later command.
      }
      // Whatever the job holds goes before the next job may start, as the job itself would.
      job = nullptr;
    }
    std::lock_guard lock(mutex);
    finished = true;
    ended.notify_all();
  }
};

SerialLane::SerialLane()
    : state_(std::make_shared<State>()), thread_([state = state_] { state->run(); }) {}

SerialLane::~SerialLane() {
  stop();
}

void SerialLane::post(Job job) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopping)
      return;
    state_->jobs.push_back(std::move(job));
  }
  state_->wake.notify_one();
}

void SerialLane::stop() {
  stop_until(std::nullopt);
}

bool SerialLane::stop_within(std::chrono::milliseconds limit) {
  return stop_until(std::chrono::steady_clock::now() + limit);
}

bool SerialLane::stop_until(std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::deque<Job> dropped;
  {
    std::unique_lock lock(state_->mutex);
    if (state_->stopping) {
      // Another caller stops the lane: its answer is the lane's.
      state_->ended.wait(lock, [this] { return state_->stopped.has_value(); });
      return *state_->stopped;
    }
    state_->stopping = true;
    dropped.swap(state_->jobs);
  }
  state_->wake.notify_one();
  // Nothing waiting for its turn starts any more; what was dropped ends its turns off the lock,
  // since a job's captures may take locks of their own as they go.
  order_.close();
  dropped.clear();
  bool finished = false;
  {
    std::unique_lock lock(state_->mutex);
    const auto ended = [this] { return state_->finished; };
    if (deadline) {
      finished = state_->ended.wait_until(lock, *deadline, ended);
    } else {
      state_->ended.wait(lock, ended);
      finished = true;
    }
  }
  if (finished) {
    thread_.join();
  } else {
    // The job never returned: its thread keeps the lane's state alive for as long as it runs.
    thread_.detach();
  }
  {
    std::lock_guard lock(state_->mutex);
    state_->stopped = finished;
  }
  state_->ended.notify_all();
  return finished;
}

bool SerialLane::stopping() const {
  std::lock_guard lock(state_->mutex);
  return state_->stopping;
}

} // namespace kavro::shell

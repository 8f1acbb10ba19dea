#pragma once

// The serial thread of the command path: one dedicated thread that runs the jobs posted to it one
// at a time, in the order they were posted. Commands that block on locks and disks run here
// rather than on the thread that delivers invocations, and never overlap one another.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace kavro::shell {

class SerialLane {
public:
  using Job = std::move_only_function<void()>;

  SerialLane();
  SerialLane(const SerialLane&) = delete;
  SerialLane& operator=(const SerialLane&) = delete;
  // Runs the jobs already posted, then joins the thread.
  ~SerialLane();

  // Queues `job` behind every job posted before it. Any thread; never waits for the job. A job
  // that throws is the poster's fault: the exception is dropped and the lane goes on.
  void post(Job job);

private:
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  bool stopping_ = false;
  std::thread thread_;
};

// The program's one serial lane, started on first use.
SerialLane& serial_lane();

} // namespace kavro::shell

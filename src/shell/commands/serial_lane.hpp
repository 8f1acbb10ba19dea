#pragma once

// The serial thread of the command path: one dedicated thread that runs the jobs posted to it one
// at a time, in the order they were posted. Commands that block on locks and disks run here
// rather than on the thread that delivers invocations, and never overlap one another.
//
// The lane belongs to whoever runs the command path (the desktop shell, a headless runner) and
// is stopped before the command registry and the page's bridge go: its jobs refer to both.

#include <condition_variable>
#include <cstddef>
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
  // Stops the lane (see stop()).
  ~SerialLane();

  // Queues `job` behind every job posted before it. Any thread; never waits for the job. A job
  // that throws is the poster's fault: the exception is dropped and the lane goes on. Once the
  // lane is stopping the job is dropped unrun.
  void post(Job job);

  // Queues `job` as post() does when earlier jobs are still queued or running, so that it runs
  // only after they have ended, and answers true; answers false and leaves `job` with the
  // caller when the lane is idle. A stopping lane takes nothing and answers true: the job is
  // not to run at all.
  bool post_behind_unfinished(Job& job);

  // Ends the lane for good: it takes no further job, drops the queued ones unrun and waits for
  // the one that is running. Later calls do nothing. Never call it from a job.
  void stop();

  // Whether stop() has begun. A job that answers someone checks it first: once the lane stops,
  // whoever it would answer is going away.
  [[nodiscard]] bool stopping() const;

private:
  void run();

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  // The queued jobs and the running one.
  std::size_t unfinished_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

} // namespace kavro::shell

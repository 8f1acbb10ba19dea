#pragma once

// The serial thread of the command path: one dedicated thread that runs the jobs posted to it one
// at a time, in the order they were posted. Commands that block on locks and disks run here
// rather than on the thread that delivers invocations, and never overlap one another. Beside it
// the lane keeps the page's order per store (store_order.hpp), which every command of the path
// enters whatever its mode, so that stopping the lane also stops every command still waiting
// for its turn.
//
// The lane belongs to whoever runs the command path (the desktop shell, a headless runner) and
// is stopped before the command registry and the page's bridge go: its jobs refer to both.

#include "shell/commands/store_order.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

namespace kavro::shell {

class SerialLane {
  struct State;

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

  // The page's order per store for the commands of this path.
  StoreOrder& order() { return order_; }

  // Ends the lane for good: it takes no further job, drops the queued ones unrun, drops the
  // commands still waiting for their turn and waits for the job that is running. Later calls do
  // nothing. Never call it from a job.
  void stop();

  // stop() that waits at most `limit` for the running job. True when the lane's thread has
  // ended; false when the job still runs: the thread is then left to it, and whatever the job
  // refers to must stay as it is until the process ends (the caller ends it). Later calls
  // answer the same without waiting again.
  bool stop_within(std::chrono::milliseconds limit);

  // Whether stop() has begun. A job that answers someone checks it first: once the lane stops,
  // whoever it would answer is going away.
  [[nodiscard]] bool stopping() const;

private:
  bool stop_until(std::optional<std::chrono::steady_clock::time_point> deadline);

  // Shared with the lane's thread, which may outlive the lane when its job never returns.
  std::shared_ptr<State> state_;
  StoreOrder order_;
  std::thread thread_;
};

} // namespace kavro::shell

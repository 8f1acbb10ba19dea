#pragma once

// Threads that run emulated commands and abstract-socket handlers, so that they may block
// without stalling the transport; the phone cancels and joins them all when it stops.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace kavro::phonesim {

class Cancellation {
public:
  void cancel();
  [[nodiscard]] bool cancelled() const;
  // Waits for `duration`; false as soon as it is cancelled.
  bool wait_for(std::chrono::milliseconds duration);

private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool cancelled_ = false;
};

class Workers {
public:
  Workers() = default;
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;
  ~Workers() { stop_all(); }

  std::shared_ptr<Cancellation> spawn(std::function<void(Cancellation&)> work);
  // Cancels every worker and waits for all of them; no new worker starts afterwards.
  void stop_all();

private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<Cancellation> cancellation;
    std::shared_ptr<bool> done; // written under mutex_
  };
  void reap_locked();

  std::mutex mutex_;
  std::list<Worker> workers_;
  bool stopped_ = false;
};

} // namespace kavro::phonesim

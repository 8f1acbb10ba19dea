#include "webrtc/detail/pipeline_reaper.hpp"

#include "core/heap_policy.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace kavro::webrtc {
namespace {

class Reaper {
public:
  Reaper() : thread_([this] { run(); }) {}
  Reaper(const Reaper&) = delete;
  Reaper& operator=(const Reaper&) = delete;
  ~Reaper() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }

  void post(std::function<void()> work) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(work));
    }
    wake_.notify_one();
  }

private:
  void run() {
    std::unique_lock lock(mutex_);
    while (true) {
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty())
        return;
      auto work = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      work();
      work = nullptr;
      // A pipeline's teardown frees what its streaming threads took while it ran, most of it
      // between blocks that live on: left resident, every peer that came and went would add to
      // the process's memory.
      return_free_heap_pages();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

} // namespace

void reap(std::function<void()> work) {
  static Reaper reaper;
  reaper.post(std::move(work));
}

} // namespace kavro::webrtc

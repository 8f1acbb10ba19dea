#pragma once

#include "core/async/mpsc.hpp"
#include "core/async/runtime.hpp"
#include "core/async/time.hpp"
#include "tests/support/waiting.hpp"

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <random>
#include <source_location>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

namespace kavro::async::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using kavro::testing::eventually;
using kavro::testing::kHang;

// The name and id of the thread it runs on.
struct Where {
  std::string name;
  std::thread::id id;
};

inline asio::awaitable<Where> where_this_runs() {
  Where where;
  std::getline(std::ifstream("/proc/thread-self/comm"), where.name);
  where.id = std::this_thread::get_id();
  co_return where;
}

// Runs `work` on `executor` and blocks the test until it ends. A hang ends the test program
// (the work may still use the caller's stack, so the test cannot just go on), after saying which
// test hung and at which call.
inline void block_on(const asio::any_io_executor& executor, asio::awaitable<void> work,
                     std::source_location where = std::source_location::current()) {
  std::promise<void> done;
  auto ended = done.get_future();
  std::exception_ptr error;
  asio::co_spawn(executor, std::move(work), [&](std::exception_ptr failure) {
    error = failure;
    done.set_value();
  });
  if (ended.wait_for(kHang) != std::future_status::ready) {
    kavro::testing::report_hang("block_on: the work", where);
    std::abort();
  }
  if (error)
    std::rethrow_exception(error);
}

template <class T>
T block_on(const asio::any_io_executor& executor, asio::awaitable<T> work,
           std::source_location where = std::source_location::current()) {
  std::optional<T> result;
  auto into = [](std::optional<T>& out, asio::awaitable<T> inner) -> asio::awaitable<void> {
    out.emplace(co_await std::move(inner));
  };
  block_on(executor, into(result, std::move(work)), where);
  return std::move(*result);
}

// The same on a strand of the runtime, as spawned tasks run.
inline void block_on(Runtime& runtime, asio::awaitable<void> work,
                     std::source_location where = std::source_location::current()) {
  block_on(asio::make_strand(runtime.executor()), std::move(work), where);
}
template <class T>
T block_on(Runtime& runtime, asio::awaitable<T> work,
           std::source_location where = std::source_location::current()) {
  return block_on(asio::make_strand(runtime.executor()), std::move(work), where);
}

// Sends 0 .. count-1, pausing for a few random microseconds before about one value in four, so
// that values arrive both ahead of and behind a receiver's timers.
inline asio::awaitable<void> send_slowly(mpsc::UnboundedSender<int> sender, int count,
                                         unsigned seed) {
  std::minstd_rand random(seed);
  for (int value = 0; value < count; ++value) {
    sender.send(value);
    if (random() % 4 == 0)
      co_await sleep(std::chrono::microseconds(random() % 300));
  }
}

// Work that sleeps until it is stopped (aborted, cancelled, timed out), saying when it has
// started and when the stop reached it.
struct StoppableSleep {
  std::atomic<bool> started{false};
  std::atomic<bool> stopped{false};
};

inline asio::awaitable<void> sleep_until_stopped(StoppableSleep& work) {
  work.started = true;
  try {
    co_await sleep(kHang * 2);
  } catch (...) {
    work.stopped = true;
    throw;
  }
}

// The calling thread's name, as ps and top -H show it.
inline std::string this_thread_name() {
  char name[16] = {};
  if (::pthread_getname_np(::pthread_self(), name, sizeof name) != 0)
    return {};
  return name;
}

// The name of a thread that runs `executor`'s handlers.
inline std::string thread_name_of(const asio::any_io_executor& executor) {
  return block_on(executor,
                  []() -> asio::awaitable<std::string> { co_return this_thread_name(); }());
}

// Lets other handlers run before the coroutine goes on.
inline asio::awaitable<void> yield() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// Takes every thread of a runtime's blocking pool until it goes, so that blocking work handed over
// meanwhile waits in the pool's queue: it has not started, whatever the machine's speed.
class BlockingPoolHold {
public:
  explicit BlockingPoolHold(Runtime& runtime) : holders_(runtime.blocking_thread_count()) {
    for (std::size_t i = 0; i < holders_; ++i) {
      asio::post(runtime.blocking_executor(), [this] {
        std::unique_lock lock(mutex_);
        ++held_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return released_; });
        --held_;
        changed_.notify_all();
      });
    }
    std::unique_lock lock(mutex_);
    EXPECT_TRUE(changed_.wait_for(lock, kHang, [this] { return held_ == holders_; }))
        << "the blocking pool's threads were not all free";
  }
  BlockingPoolHold(const BlockingPoolHold&) = delete;
  BlockingPoolHold& operator=(const BlockingPoolHold&) = delete;
  // Lets the threads go and waits until the holders have let go of this object.
  ~BlockingPoolHold() {
    std::unique_lock lock(mutex_);
    released_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return held_ == 0; });
  }

private:
  const std::size_t holders_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t held_ = 0;
  bool released_ = false;
};

// Every test gets a runtime of its own with several threads, so that races are possible.
class AsyncTest : public ::testing::Test {
protected:
  template <class T>
  T run(asio::awaitable<T> work, std::source_location where = std::source_location::current()) {
    return block_on(runtime, std::move(work), where);
  }
  // On the runtime's own executor, no strand: each resumption may come on another thread.
  template <class T>
  T run_unstranded(asio::awaitable<T> work,
                   std::source_location where = std::source_location::current()) {
    return block_on(runtime.executor(), std::move(work), where);
  }

  Runtime runtime{RuntimeOptions{.threads = 4, .blocking_threads = 2}};
};

} // namespace kavro::async::testing

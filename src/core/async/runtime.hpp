#pragma once

// The runtime: one io_context run by a few threads, plus the blocking pool, an
// asio::thread_pool for calls that block (SQLite, dialogs, hashing, waiting for children).
// Tasks are spawned onto it with spawn() from "core/async/task.hpp".

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace kavro::async {

namespace detail {
class TaskRegistry;
struct RuntimeAccess;
class RuntimeStop;
} // namespace detail

// How long a shutdown may take in all, however many runtimes it stops together: the first half
// is the tasks' to unwind (shared out among runtimes stopped one group after another, each group
// with a share of its own), the rest is for the threads to end, the hand-overs to finish and the
// blocking pools' work to return. Work still running then is left behind.
inline constexpr std::chrono::milliseconds kShutdownBound{5000};

struct RuntimeOptions {
  // Threads that run the io_context; 0 picks 2 to 4 by the machine's cores.
  std::size_t threads = 0;
  // Threads of the blocking pool; 0 picks the default (16).
  std::size_t blocking_threads = 0;
  // The name the io_context's threads show (ps, top -H, gdb, perf): at most 15 characters.
  const char* thread_name = "kavro-runtime";
  // Whether those threads ask the scheduler to preempt longer work as soon as they wake (see
  // detail/thread_hints.hpp): for work a person waits on, never for bulk work.
  bool latency_sensitive = false;
};

// Work handed to a runtime's blocking pool that must reach its end even when the runtime stops,
// as a file's last state handed to its writer does: the pool drops what it has not started when
// it stops, so shutdown first has each hand-over finish on the stopping thread.
class PoolHandover {
public:
  virtual ~PoolHandover() = default;
  // Does what was handed over and is not done yet, on the calling thread, waiting at most until
  // `deadline` for work of it that runs on the pool; from then on whoever hands work over does it
  // on their own thread, since the pool is gone.
  virtual void finish_without_pool(std::chrono::steady_clock::time_point deadline) = 0;
};

class Runtime {
public:
  using executor_type = boost::asio::io_context::executor_type;

  explicit Runtime(RuntimeOptions options = {});
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // Shuts down (see shutdown()) if that has not happened yet, and waits for the threads and the
  // blocking work that shutdown left running.
  ~Runtime();

  executor_type executor() noexcept { return context_.get_executor(); }
  boost::asio::thread_pool::executor_type blocking_executor() noexcept {
    return blocking_.get_executor();
  }
  std::size_t thread_count() const noexcept { return threads_.size(); }
  std::size_t blocking_thread_count() const noexcept { return blocking_threads_; }

  // Aborts every task spawned on this runtime, lets the runtime run until it has no work left or
  // half of `bound` has passed (then stops it) and joins its threads; then has every hand-over
  // finish (finish_at_shutdown), stops the blocking pool, which drops the work it has not started,
  // and waits for the work that runs there: all of it within `bound` from the call. True when
  // every thread has ended; false when a thread (a task that blocks it) or blocking work still
  // runs then: it is left to run on, joined only when the runtime is destroyed, and what it
  // refers to must stay until the process ends. Calls after the first answer the same without
  // waiting. Never call it from one of the runtime's own threads.
  bool shutdown(std::chrono::milliseconds bound = kShutdownBound);

  // Has `handover` finish at shutdown, before the blocking pool stops; at once when the runtime
  // has passed that point already. Held weakly: a hand-over that is gone is skipped.
  void finish_at_shutdown(std::weak_ptr<PoolHandover> handover);

  // The runtime whose io_context or blocking pool `executor` belongs to; the default runtime for
  // any other executor.
  static Runtime& of(const boost::asio::any_io_executor& executor);
  // The same, or none for an executor of no runtime.
  static Runtime* owning(const boost::asio::any_io_executor& executor);

private:
  friend struct detail::RuntimeAccess;
  friend class detail::RuntimeStop;

  boost::asio::io_context context_;
  boost::asio::executor_work_guard<executor_type> work_;
  std::size_t blocking_threads_;
  boost::asio::thread_pool blocking_;
  std::shared_ptr<detail::TaskRegistry> tasks_;

  std::mutex runners_mutex_;
  std::condition_variable runners_done_;
  std::size_t runners_finished_ = 0;
  std::vector<std::thread> threads_;

  std::mutex handovers_mutex_;
  std::vector<std::weak_ptr<PoolHandover>> handovers_;
  bool handovers_finished_ = false;

  // Joins the blocking pool's threads, so that shutdown can wait for that with a limit.
  std::thread pool_joiner_;
  std::mutex pool_mutex_;
  std::condition_variable pool_joined_;
  bool pool_threads_ended_ = false;

  std::mutex shutdown_mutex_;
  std::optional<bool> shut_down_;
};

// The process-wide runtime, started on first use.
Runtime& default_runtime();

// The process-wide runtime of one latency-sensitive thread for work a person feels in real time (a
// viewer's taps reaching the phone), started on first use: on the shared runtime it would queue
// behind bulk work such as downloads, and its thread preempts such work when it wakes. Stopped
// with the default runtime.
Runtime& interactive_runtime();

// A few runtimes of one thread each, for tasks that hand work to each other all along (a phone's
// capture and the forwarders of its viewers): on one thread a hand-over runs where it is made and
// wakes no other thread, where on a runtime of several threads each readiness of a socket wakes
// one thread to run the task and a second to go back to waiting for the next.
class SingleThreadRuntimes {
public:
  // `count` runtimes, 0 for as many as the default runtime has threads; each thread shows
  // `thread_name` (at most 15 characters). Their threads start with the first at(), so a process
  // that never asks for one has none.
  explicit SingleThreadRuntimes(std::size_t count = 0, const char* thread_name = "kavro-single");
  SingleThreadRuntimes(const SingleThreadRuntimes&) = delete;
  SingleThreadRuntimes& operator=(const SingleThreadRuntimes&) = delete;

  std::size_t size() const noexcept { return count_; }
  // `index` below size(). Asked for after shutdown(), a set that never started starts shut down,
  // as a running one would be.
  Runtime& at(std::size_t index);
  // Shuts every one down at once (Runtime::shutdown), all within `bound` from the call: a task
  // stuck on one of them holds up none of the others, and costs no more than the bound. True when
  // every one ended.
  bool shutdown(std::chrono::milliseconds bound = kShutdownBound);

private:
  friend class detail::RuntimeStop;

  const std::size_t count_;
  const char* const thread_name_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Runtime>> runtimes_; // empty until the first at()
  bool shut_down_ = false;
};

// The process-wide set, started on first use and stopped with the default runtime, after the
// interactive one and before the shared one.
SingleThreadRuntimes& single_thread_runtimes();

// Lifetimes, whatever the compiler: a coroutine keeps its by-value parameters in its own frame and
// of everything else only a reference. So a helper that runs a callable inside a coroutine takes
// it by value (run_blocking and the helpers built on it, which take an operation), and the
// callable lives as long as the coroutine that calls it. A reference parameter (a buffer, a
// `const std::function&`) must outlive the coroutine: `co_await helper(...)` in one expression
// keeps its temporaries until the await ends; an awaitable kept for later does not. A task that
// reaches into another coroutine's frame must end before that frame does: run_blocking_on's work
// uses fn and the result in run_blocking_on's frame, so its await has no cancellation slot and
// ends only once the work has.

// Runs `fn` on `pool` (an executor whose threads may block: the blocking pool, or a writer of its
// own) and resumes the awaiting coroutine on its own executor with fn's result. Cancelling the
// awaiting coroutine cannot stop fn; the await still ends only once fn has returned.
template <class Executor, class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking_on(Executor pool, F fn) {
  namespace asio = boost::asio;
  using R = std::invoke_result_t<F&>;
  // No cancellation slot: fn cannot be interrupted anyway, and Boost 1.81's co_spawn terminates
  // the process when cancelled before its coroutine has started.
  auto uncancellable = asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable);
  if constexpr (std::is_void_v<R>) {
    co_await asio::co_spawn(
        pool,
        [&fn]() -> asio::awaitable<void> {
          fn();
          co_return;
        },
        uncancellable);
  } else {
    std::optional<R> result;
    co_await asio::co_spawn(
        pool,
        [&]() -> asio::awaitable<void> {
          result.emplace(fn());
          co_return;
        },
        uncancellable);
    co_return std::move(*result);
  }
}

// Runs `fn` on the blocking pool of the runtime that runs the awaiting coroutine (see
// run_blocking_on).
template <class F> boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(F fn) {
  auto pool = Runtime::of(co_await boost::asio::this_coro::executor).blocking_executor();
  co_return co_await run_blocking_on(pool, std::move(fn));
}

} // namespace kavro::async

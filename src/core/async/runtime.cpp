#include "core/async/runtime.hpp"

#include "core/async/detail/task_state.hpp"
#include "core/async/detail/thread_hints.hpp"
#include "core/async/runtime_stop.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <cassert>

namespace kavro::async {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kDefaultBlockingThreads = 16;

std::size_t runtime_threads(std::size_t requested) {
  if (requested != 0)
    return requested;
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 4);
}

std::size_t blocking_threads(std::size_t requested) {
  return requested != 0 ? requested : kDefaultBlockingThreads;
}

// Marks an io_context as a runtime's, so that a coroutine can find the runtime it runs on.
class RuntimeLink : public asio::execution_context::service {
public:
  using key_type = RuntimeLink;
  static inline asio::execution_context::id id;

  explicit RuntimeLink(asio::execution_context& context, Runtime* runtime = nullptr)
      : service(context), runtime(runtime) {}

  Runtime* runtime;

private:
  void shutdown() override {}
};

} // namespace

Runtime::Runtime(RuntimeOptions options)
    : context_(static_cast<int>(runtime_threads(options.threads))),
      work_(asio::make_work_guard(context_)),
      blocking_threads_(blocking_threads(options.blocking_threads)), blocking_(blocking_threads_),
      tasks_(std::make_shared<detail::TaskRegistry>()) {
  asio::make_service<RuntimeLink>(context_, this);
  asio::make_service<RuntimeLink>(blocking_, this);
  const std::size_t count = runtime_threads(options.threads);
  threads_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    threads_.emplace_back([this, options] {
      detail::name_this_thread(options.thread_name);
      if (options.latency_sensitive)
        detail::ask_for_short_slices();
      context_.run();
      std::lock_guard lock(runners_mutex_);
      ++runners_finished_;
      runners_done_.notify_all();
    });
  }
}

Runtime::~Runtime() {
  shutdown();
  // Threads that shutdown left to a task that blocked them, and the pool's left work.
  for (auto& thread : threads_) {
    if (thread.joinable())
      thread.join();
  }
  if (pool_joiner_.joinable())
    pool_joiner_.join();
}

namespace detail {

// The steps of a shutdown, taken for several runtimes at once: each step for every runtime
// before the next, all within one bound, so that stopping many costs what stopping one does.
class RuntimeStop {
public:
  using Clock = std::chrono::steady_clock;
  using Wave = std::vector<Runtime*>;

  // Shuts `waves` down, a wave's tasks aborted once those of the waves before it have ended
  // (or their share of the tasks' part of the bound has passed), since they may still await work
  // of a later wave while they unwind; the threads, the hand-overs and the pools of all of them
  // after that. True when every runtime ended (Runtime::shutdown).
  static bool shut_down(const std::vector<Wave>& waves, std::chrono::milliseconds bound) {
    const auto start = Clock::now();
    const auto end = start + bound;

    bool ended = true;
    std::vector<std::unique_lock<std::mutex>> held;
    std::vector<Wave> stopping;
    std::vector<Runtime*> all;
    for (const Wave& wave : waves) {
      Wave& own = stopping.emplace_back();
      for (Runtime* runtime : wave) {
        std::unique_lock lock(runtime->shutdown_mutex_);
        if (runtime->shut_down_) {
          ended = *runtime->shut_down_ && ended;
          continue;
        }
        assert(!runtime->context_.get_executor().running_in_this_thread());
        held.push_back(std::move(lock));
        own.push_back(runtime);
        all.push_back(runtime);
      }
    }

    for (std::size_t index = 0; index < stopping.size(); ++index) {
      const auto wave_end = start + tasks_share_end(bound, index, stopping.size());
      for (Runtime* runtime : stopping[index]) {
        runtime->tasks_->close();
        runtime->work_.reset();
      }
      for (Runtime* runtime : stopping[index])
        stop_unless_drained(*runtime, wave_end);
    }

    std::vector<bool> threads_ended;
    for (Runtime* runtime : all)
      threads_ended.push_back(join_runners(*runtime, end));
    // What the tasks handed to the pools before they ended, and what is handed over from now on,
    // is done without them.
    for (Runtime* runtime : all)
      finish_handovers(*runtime, end);
    for (Runtime* runtime : all)
      stop_pool(*runtime);
    for (std::size_t i = 0; i < all.size(); ++i) {
      const bool runtime_ended = pool_ended(*all[i], end) && threads_ended[i];
      all[i]->shut_down_ = runtime_ended;
      ended = runtime_ended && ended;
    }
    return ended;
  }

  // Marks the set shut down, so that a set started later starts shut down; its started runtimes.
  static Wave close(SingleThreadRuntimes& runtimes) {
    Wave started;
    std::lock_guard lock(runtimes.mutex_);
    runtimes.shut_down_ = true;
    for (const auto& runtime : runtimes.runtimes_)
      started.push_back(runtime.get());
    return started;
  }

private:
  // Where, counted from the start of the shutdown, the tasks of wave `index` of `waves` must
  // have ended: the tasks' part of the bound (its first half) is shared out among the waves, so
  // that a wave held up by a task that does not end leaves every later wave a share of its own to
  // unwind in, and a wave that ends early leaves the rest of its share to the next.
  static Clock::duration tasks_share_end(std::chrono::milliseconds bound, std::size_t index,
                                         std::size_t waves) {
    const auto tasks_part = std::chrono::duration_cast<Clock::duration>(bound) / 2;
    return tasks_part * static_cast<Clock::rep>(index + 1) / static_cast<Clock::rep>(waves);
  }

  static bool runners_finished(Runtime& runtime) {
    return runtime.runners_finished_ == runtime.threads_.size();
  }

  // Whether every thread of the runtime has left its run loop by `deadline`.
  static bool runners_ended_by(Runtime& runtime, Clock::time_point deadline) {
    std::unique_lock lock(runtime.runners_mutex_);
    return runtime.runners_done_.wait_until(lock, deadline,
                                            [&] { return runners_finished(runtime); });
  }

  // Lets the runtime run out of work until `deadline`, then stops it: its threads leave as soon
  // as the handler each one runs returns.
  static void stop_unless_drained(Runtime& runtime, Clock::time_point deadline) {
    if (!runners_ended_by(runtime, deadline))
      runtime.context_.stop();
  }

  // Joins the threads when all of them have ended by `deadline`; else leaves them to the handler
  // that holds one, for the destructor to join.
  static bool join_runners(Runtime& runtime, Clock::time_point deadline) {
    if (!runners_ended_by(runtime, deadline))
      return false;
    for (auto& thread : runtime.threads_)
      thread.join();
    return true;
  }

  static void finish_handovers(Runtime& runtime, Clock::time_point deadline) {
    std::vector<std::weak_ptr<PoolHandover>> handovers;
    {
      std::lock_guard lock(runtime.handovers_mutex_);
      runtime.handovers_finished_ = true;
      handovers.swap(runtime.handovers_);
    }
    for (const auto& weak : handovers) {
      if (const auto handover = weak.lock())
        handover->finish_without_pool(deadline);
    }
  }

  static void stop_pool(Runtime& runtime) {
    runtime.blocking_.stop();
    runtime.pool_joiner_ = std::thread([&runtime] {
      runtime.blocking_.join();
      std::lock_guard lock(runtime.pool_mutex_);
      runtime.pool_threads_ended_ = true;
      runtime.pool_joined_.notify_all();
    });
  }

  static bool pool_ended(Runtime& runtime, Clock::time_point deadline) {
    bool ended = false;
    {
      std::unique_lock lock(runtime.pool_mutex_);
      ended = runtime.pool_joined_.wait_until(lock, deadline,
                                              [&] { return runtime.pool_threads_ended_; });
    }
    if (ended)
      runtime.pool_joiner_.join();
    return ended;
  }
};

} // namespace detail

bool Runtime::shutdown(std::chrono::milliseconds bound) {
  return detail::RuntimeStop::shut_down({{this}}, bound);
}

void Runtime::finish_at_shutdown(std::weak_ptr<PoolHandover> handover) {
  {
    std::lock_guard lock(handovers_mutex_);
    if (!handovers_finished_) {
      std::erase_if(handovers_, [](const auto& kept) { return kept.expired(); });
      handovers_.push_back(std::move(handover));
      return;
    }
  }
  if (const auto late = handover.lock())
    late->finish_without_pool(std::chrono::steady_clock::now());
}

Runtime* Runtime::owning(const asio::any_io_executor& executor) {
  auto& context = asio::query(executor, asio::execution::context);
  if (asio::has_service<RuntimeLink>(context))
    return asio::use_service<RuntimeLink>(context).runtime;
  return nullptr;
}

Runtime& Runtime::of(const asio::any_io_executor& executor) {
  if (Runtime* runtime = owning(executor))
    return *runtime;
  return default_runtime();
}

SingleThreadRuntimes::SingleThreadRuntimes(std::size_t count, const char* thread_name)
    : count_(count != 0 ? count : runtime_threads(0)), thread_name_(thread_name) {}

Runtime& SingleThreadRuntimes::at(std::size_t index) {
  std::lock_guard lock(mutex_);
  if (runtimes_.empty()) {
    runtimes_.reserve(count_);
    for (std::size_t i = 0; i < count_; ++i) {
      runtimes_.push_back(
          std::make_unique<Runtime>(RuntimeOptions{.threads = 1, .thread_name = thread_name_}));
      if (shut_down_)
        (void)runtimes_.back()->shutdown(std::chrono::milliseconds(0));
    }
  }
  return *runtimes_.at(index);
}

bool SingleThreadRuntimes::shutdown(std::chrono::milliseconds bound) {
  // Outside the set's lock: a task ending on one of them may still ask for its runtime.
  return detail::RuntimeStop::shut_down({detail::RuntimeStop::close(*this)}, bound);
}

namespace {

// Set once the process-wide runtime exists, so that stopping it never starts it. The runtime
// itself is never destroyed, like every process-wide singleton: see runtime_stop.hpp.
std::atomic<Runtime*> started_default_runtime{nullptr};
std::atomic<Runtime*> started_interactive_runtime{nullptr};

Runtime* start_process_runtime(std::atomic<Runtime*>& started, RuntimeOptions options) {
  auto* created = new Runtime(options);
  started.store(created, std::memory_order_release);
  return created;
}

std::atomic<SingleThreadRuntimes*> started_single_thread_runtimes{nullptr};

} // namespace

Runtime& default_runtime() {
  static Runtime* const runtime = start_process_runtime(started_default_runtime, {});
  return *runtime;
}

Runtime& interactive_runtime() {
  static Runtime* const runtime = start_process_runtime(
      started_interactive_runtime,
      RuntimeOptions{.threads = 1, .thread_name = "kavro-interact", .latency_sensitive = true});
  return *runtime;
}

SingleThreadRuntimes& single_thread_runtimes() {
  static SingleThreadRuntimes* const runtimes = [] {
    auto* created = new SingleThreadRuntimes();
    started_single_thread_runtimes.store(created, std::memory_order_release);
    return created;
  }();
  return *runtimes;
}

bool stop_default_runtime(std::chrono::milliseconds bound) {
  // The tasks of the interactive runtime and of the single-thread ones may await work on the
  // default one: they go first.
  detail::RuntimeStop::Wave first;
  if (Runtime* interactive = started_interactive_runtime.load(std::memory_order_acquire))
    first.push_back(interactive);
  if (auto* runtimes = started_single_thread_runtimes.load(std::memory_order_acquire)) {
    for (Runtime* single : detail::RuntimeStop::close(*runtimes))
      first.push_back(single);
  }
  detail::RuntimeStop::Wave last;
  if (Runtime* shared = started_default_runtime.load(std::memory_order_acquire))
    last.push_back(shared);
  return detail::RuntimeStop::shut_down({std::move(first), std::move(last)}, bound);
}

} // namespace kavro::async

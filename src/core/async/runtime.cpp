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
  if (pool_joiner_.joinable())
    pool_joiner_.join();
}

bool Runtime::shutdown(std::chrono::milliseconds grace) {
  std::lock_guard once(shutdown_mutex_);
  if (shut_down_)
    return *shut_down_;
  assert(!context_.get_executor().running_in_this_thread());

  tasks_->close();
  work_.reset();
  {
    std::unique_lock lock(runners_mutex_);
    const bool drained = runners_done_.wait_for(
        lock, grace, [this] { return runners_finished_ == threads_.size(); });
    if (!drained)
      context_.stop();
  }
  for (auto& thread : threads_)
    thread.join();

  // What the tasks handed to the pool before they ended, and what is handed over from now on,
  // is done without it.
  std::vector<std::weak_ptr<PoolHandover>> handovers;
  {
    std::lock_guard lock(handovers_mutex_);
    handovers_finished_ = true;
    handovers.swap(handovers_);
  }
  const auto handover_deadline = std::chrono::steady_clock::now() + grace;
  for (const auto& weak : handovers) {
    if (const auto handover = weak.lock())
      handover->finish_without_pool(handover_deadline);
  }

  blocking_.stop();
  pool_joiner_ = std::thread([this] {
    blocking_.join();
    std::lock_guard lock(pool_mutex_);
    pool_threads_ended_ = true;
    pool_joined_.notify_all();
  });
  bool ended = false;
  {
    std::unique_lock lock(pool_mutex_);
    ended = pool_joined_.wait_for(lock, grace, [this] { return pool_threads_ended_; });
  }
  if (ended)
    pool_joiner_.join();
  shut_down_ = ended;
  return ended;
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

bool SingleThreadRuntimes::shutdown(std::chrono::milliseconds grace) {
  std::vector<Runtime*> started;
  {
    std::lock_guard lock(mutex_);
    shut_down_ = true;
    for (const auto& runtime : runtimes_)
      started.push_back(runtime.get());
  }
  // Outside the lock: a task ending on one of them may still ask for its runtime.
  bool ended = true;
  for (auto* runtime : started)
    ended = runtime->shutdown(grace) && ended;
  return ended;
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

bool stop_process_runtime(const std::atomic<Runtime*>& started) {
  if (Runtime* runtime = started.load(std::memory_order_acquire))
    return runtime->shutdown();
  return true;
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

bool stop_default_runtime() {
  // The tasks of the interactive runtime and of the single-thread ones may await work on the
  // default one: they go first.
  const bool interactive = stop_process_runtime(started_interactive_runtime);
  bool singles = true;
  if (auto* runtimes = started_single_thread_runtimes.load(std::memory_order_acquire))
    singles = runtimes->shutdown();
  const bool shared = stop_process_runtime(started_default_runtime);
  return interactive && singles && shared;
}

} // namespace kavro::async

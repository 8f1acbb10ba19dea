#pragma once

// The shared state behind a task handle: how the task ended, its value, and the cancellation
// signal bound to its co_spawn. Tasks run on a strand of their own, and every emission of the
// signal is posted to that strand, so it never races with the task's own resumptions.

#include "core/async/detail/wait_many.hpp"
#include "core/async/detail/wait_queue.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kavro::async {

enum class TaskStatus { running, finished, aborted, failed };

namespace detail {

class TaskRegistry;

class TaskCore : public std::enable_shared_from_this<TaskCore> {
public:
  explicit TaskCore(boost::asio::any_io_executor strand) : strand_(std::move(strand)) {}
  TaskCore(const TaskCore&) = delete;
  TaskCore& operator=(const TaskCore&) = delete;

  const boost::asio::any_io_executor& strand() const noexcept { return strand_; }
  boost::asio::cancellation_slot cancellation_slot() noexcept { return signal_.slot(); }
  void set_registry(std::shared_ptr<TaskRegistry> registry);

  // Any thread. Ends the task at its next await; nothing once it has ended.
  void abort();
  TaskStatus status() const;
  // What made a failed task end.
  std::exception_ptr failure() const;
  boost::asio::awaitable<void> wait_end(WaitMode mode);
  // The same wait as a queue and a check, for waiting on several things at once.
  ReadyCheck end_check() noexcept {
    return {&end_waiters_, this, [](const void* self) {
              return static_cast<const TaskCore*>(self)->status_ != TaskStatus::running;
            }};
  }

  // From the co_spawn completion, on the strand.
  void complete(std::exception_ptr error);

private:
  friend class TaskRegistry;
  // An abort in two steps, so that a shutdown marks every task before it stops any: true when
  // this call asked for it first.
  bool request_abort();
  void emit_abort();

protected:
  mutable std::mutex mutex_;

private:
  TaskStatus status_ = TaskStatus::running;
  bool abort_requested_ = false;
  std::exception_ptr failure_;
  WaitQueue end_waiters_{mutex_};
  boost::asio::cancellation_signal signal_;
  boost::asio::any_io_executor strand_;
  std::shared_ptr<TaskRegistry> registry_;
};

template <class T> class TaskState final : public TaskCore {
public:
  using TaskCore::TaskCore;

  void store(T value) {
    std::lock_guard lock(mutex_);
    value_.emplace(std::move(value));
  }

  // The value of a finished task, once.
  std::optional<T> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(value_, std::nullopt);
  }

private:
  std::optional<T> value_;
};

template <> class TaskState<void> final : public TaskCore {
public:
  using TaskCore::TaskCore;
};

// The live tasks of one runtime, so that shutdown can abort them.
class TaskRegistry {
public:
  // False once the runtime is shutting down: the caller aborts the task at once.
  bool add(const std::shared_ptr<TaskCore>& task);
  void remove(const TaskCore* task);
  // Refuses further tasks and aborts every live one.
  void close();
  // Whether close() has been called: from then on the runtime's threads end once out of work.
  bool closed() const;

private:
  mutable std::mutex mutex_;
  bool closed_ = false;
  std::unordered_map<const TaskCore*, std::weak_ptr<TaskCore>> tasks_;
};

template <class T>
boost::asio::awaitable<void> run_into(std::shared_ptr<TaskState<T>> state,
                                      boost::asio::awaitable<T> work) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(work);
  } else {
    state->store(co_await std::move(work));
  }
}

// Starts `work` on `strand` (which must be a strand: abort relies on it).
template <class T>
std::shared_ptr<TaskState<T>> launch(boost::asio::any_io_executor strand,
                                     boost::asio::awaitable<T> work,
                                     std::shared_ptr<TaskRegistry> registry = nullptr) {
  namespace asio = boost::asio;
  auto state = std::make_shared<TaskState<T>>(strand);
  const bool accepted = registry == nullptr || registry->add(state);
  if (registry != nullptr && accepted)
    state->set_registry(std::move(registry));
  asio::co_spawn(
      strand, run_into(state, std::move(work)),
      asio::bind_cancellation_slot(state->cancellation_slot(),
                                   asio::bind_executor(strand, [state](std::exception_ptr error) {
                                     state->complete(std::move(error));
                                   })));
  if (!accepted)
    state->abort();
  return state;
}

// Aborts the children that still run, then waits for each to end, ignoring cancellation: a
// child may use its parent's frame until then. The caller turns throw_if_cancelled off around
// the co_await, since a cancelled coroutine's co_await would otherwise throw before this starts.
boost::asio::awaitable<void> stop_children(std::vector<std::shared_ptr<TaskCore>> children);

} // namespace detail
} // namespace kavro::async

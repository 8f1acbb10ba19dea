#pragma once

// Spawned tasks and their handles. A task runs on a strand of its own on the runtime. abort()
// ends it at its next await: that await completes with operation_aborted, which unwinds the
// task's coroutine. Dropping a Task detaches it; AbortOnDrop aborts it instead, for owners of
// long-running work.

#include "core/async/detail/task_state.hpp"
#include "core/async/runtime.hpp"
#include "core/async/time.hpp"
#include "core/result.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kavro::async {

inline constexpr std::string_view kTaskAborted = "task aborted";
inline constexpr std::string_view kTaskFailed = "task failed: ";
inline constexpr std::string_view kTaskResultTaken = "task result already taken";

namespace detail {

struct RuntimeAccess {
  static const std::shared_ptr<TaskRegistry>& tasks(Runtime& runtime) { return runtime.tasks_; }
};

// kTaskFailed followed by what the exception says.
std::string failure_text(const std::exception_ptr& failure);

} // namespace detail

template <class T> class Task {
public:
  Task() = default;
  explicit Task(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}

  bool valid() const noexcept { return state_ != nullptr; }

  // Ends the task at its next await; no effect once it has ended. Any thread.
  void abort() const {
    if (state_)
      state_->abort();
  }

  TaskStatus status() const { return state_->status(); }
  bool is_finished() const { return status() != TaskStatus::running; }

  // Waits for the task's end: its value, or kTaskAborted, or kTaskFailed with the exception's
  // text. The value is handed out once; later joins get kTaskResultTaken.
  boost::asio::awaitable<Result<T>> join() const {
    auto state = state_;
    co_await state->wait_end(detail::WaitMode::cancellable);
    switch (state->status()) {
    case TaskStatus::aborted:
      co_return fail(kTaskAborted);
    case TaskStatus::failed:
      co_return fail(detail::failure_text(state->failure()));
    case TaskStatus::running:
    case TaskStatus::finished:
      break;
    }
    if constexpr (std::is_void_v<T>) {
      co_return Status{};
    } else {
      auto value = state->take();
      if (!value)
        co_return fail(kTaskResultTaken);
      co_return std::move(*value);
    }
  }

  // Lets the task run on without this handle, as dropping the handle does.
  void detach() noexcept { state_.reset(); }

private:
  std::shared_ptr<detail::TaskState<T>> state_;
};

// A task handle that aborts its task when dropped or replaced.
template <class T> class AbortOnDrop {
public:
  AbortOnDrop() = default;
  AbortOnDrop(Task<T> task) : task_(std::move(task)) {} // NOLINT: wraps a spawn() result
  AbortOnDrop(AbortOnDrop&&) noexcept = default;
  AbortOnDrop& operator=(AbortOnDrop&& other) noexcept {
    if (this != &other) {
      task_.abort();
      task_ = std::move(other.task_);
    }
    return *this;
  }
  ~AbortOnDrop() { task_.abort(); }

  Task<T>& task() noexcept { return task_; }
  const Task<T>& task() const noexcept { return task_; }
  void abort() const { task_.abort(); }
  TaskStatus status() const { return task_.status(); }
  bool is_finished() const { return task_.is_finished(); }
  boost::asio::awaitable<Result<T>> join() const { return task_.join(); }
  // Gives up ownership: the task runs on.
  Task<T> release() noexcept { return std::exchange(task_, Task<T>()); }

private:
  Task<T> task_;
};

// Whether the task whose cancellation state this is has been aborted (its runtime stopping, or
// its owner). Asked as `aborted(co_await boost::asio::this_coro::cancellation_state)`: that await
// never throws, where awaiting another coroutine after an abort does. An abort is no failure of
// the work: whoever the task would answer is going away.
inline bool aborted(const boost::asio::cancellation_state& state) {
  return state.cancelled() != boost::asio::cancellation_type::none;
}

// Starts `work` on the runtime. The work must not refer to anything that may end before it
// (pass values as coroutine parameters, not lambda captures).
template <class T> Task<T> spawn(Runtime& runtime, boost::asio::awaitable<T> work) {
  return Task<T>(detail::launch(boost::asio::make_strand(runtime.executor()), std::move(work),
                                detail::RuntimeAccess::tasks(runtime)));
}

template <class T> Task<T> spawn(boost::asio::awaitable<T> work) {
  return spawn(default_runtime(), std::move(work));
}

// Runs `work` on `home` and waits for its end: how a coroutine touches what belongs to another
// runtime, such as a socket whose I/O that runtime's threads carry out. On one of home's threads
// already, it runs in place. Cancelling the waiting coroutine aborts the work and still waits
// for its end, so the work may refer to the waiter's frame; home's shutdown aborts the work like
// home's own tasks, and the waiter then sees operation_aborted, as it does at once when home is
// already shutting down. An exception from the work comes out of the await.
template <class T> boost::asio::awaitable<T> run_on(Runtime& home, boost::asio::awaitable<T> work) {
  namespace asio = boost::asio;
  if (home.executor().running_in_this_thread())
    co_return co_await std::move(work);
  // A home that is shutting down may have no thread left to run the work, or its abort.
  if (detail::RuntimeAccess::tasks(home)->closed())
    throw boost::system::system_error(asio::error::operation_aborted);
  std::optional<detail::kept_t<T>> result;
  co_await detail::end_by(detail::launch(asio::make_strand(home.executor()),
                                         detail::keep_result<T>(result, std::move(work)),
                                         detail::RuntimeAccess::tasks(home)),
                          std::nullopt);
  if (!result)
    throw boost::system::system_error(asio::error::operation_aborted);
  if constexpr (std::is_void_v<T>)
    co_return;
  else
    co_return std::move(*result);
}

} // namespace kavro::async

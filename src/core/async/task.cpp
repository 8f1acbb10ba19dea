#include "core/async/task.hpp"

#include "core/exception_text.hpp"

#include <boost/asio/post.hpp>
#include <exception>
#include <vector>

namespace kavro::async {
namespace detail {

namespace asio = boost::asio;

void TaskCore::set_registry(std::shared_ptr<TaskRegistry> registry) {
  std::lock_guard lock(mutex_);
  registry_ = std::move(registry);
}

void TaskCore::abort() {
  if (request_abort())
    emit_abort();
}

bool TaskCore::request_abort() {
  std::lock_guard lock(mutex_);
  if (status_ != TaskStatus::running || abort_requested_)
    return false;
  abort_requested_ = true;
  return true;
}

void TaskCore::emit_abort() {
  // The signal belongs to the strand: emitting it there orders it with the task's resumptions
  // and with complete(), which also runs there.
  asio::post(strand_, [self = shared_from_this()] {
    {
      std::lock_guard lock(self->mutex_);
      if (self->status_ != TaskStatus::running)
        return;
    }
    self->signal_.emit(asio::cancellation_type::terminal);
  });
}

TaskStatus TaskCore::status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

std::exception_ptr TaskCore::failure() const {
  std::lock_guard lock(mutex_);
  return failure_;
}

asio::awaitable<void> TaskCore::wait_end(WaitMode mode) {
  auto self = shared_from_this();
  co_await wait_until(
      end_waiters_, [&] { return status_ != TaskStatus::running; }, mode);
}

void TaskCore::complete(std::exception_ptr error) {
  std::shared_ptr<TaskRegistry> registry;
  {
    Wakeups wakeups;
    std::lock_guard lock(mutex_);
    if (!error) {
      status_ = TaskStatus::finished;
    } else if (abort_requested_) {
      status_ = TaskStatus::aborted;
    } else {
      status_ = TaskStatus::failed;
      failure_ = std::move(error);
    }
    end_waiters_.wake_all(0, wakeups);
    registry = std::move(registry_);
  }
  if (registry)
    registry->remove(this);
}

bool TaskRegistry::add(const std::shared_ptr<TaskCore>& task) {
  std::lock_guard lock(mutex_);
  if (closed_)
    return false;
  tasks_.emplace(task.get(), task);
  return true;
}

void TaskRegistry::remove(const TaskCore* task) {
  std::lock_guard lock(mutex_);
  tasks_.erase(task);
}

bool TaskRegistry::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

void TaskRegistry::close() {
  std::vector<std::shared_ptr<TaskCore>> live;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    for (auto& [key, task] : tasks_) {
      if (auto alive = task.lock())
        live.push_back(std::move(alive));
    }
  }
  // Every task is marked before any is stopped, while the runtime's threads run on: a task that
  // sees another one's stop first (the end of a helper it relies on) ends with the shutdown all
  // the same, as aborted.
  std::erase_if(live, [](const std::shared_ptr<TaskCore>& task) { return !task->request_abort(); });
  for (auto& task : live)
    task->emit_abort();
}

asio::awaitable<void> stop_children(std::vector<std::shared_ptr<TaskCore>> children) {
  for (auto& child : children)
    child->abort();
  for (auto& child : children)
    co_await child->wait_end(WaitMode::uncancellable);
}

std::string failure_text(const std::exception_ptr& failure) {
  std::string text(kTaskFailed);
  if (failure)
    text += exception_text(failure).value_or("unknown exception");
  return text;
}

} // namespace detail
} // namespace kavro::async

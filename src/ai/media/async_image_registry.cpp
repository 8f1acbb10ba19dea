#include "ai/media/async_image_registry.hpp"

#include "core/poisonable_mutex.hpp"
#include "shell/path_components.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <utility>

namespace kavro::ai {
namespace {

using JobStops = std::map<std::string, async::StopSource, std::less<>>;

// One record file. The lock is not owned: a lock nobody holds any more is dead, replaced or
// discarded later. The writer is, while it has work: the job that handed it over may be gone.
struct TaskFile {
  std::weak_ptr<async::Mutex> lock;
  std::optional<fs::SnapshotWriter<ImageTask>> writer;

  [[nodiscard]] bool in_use() const { return !lock.expired(); }
  [[nodiscard]] bool dead() const { return !in_use() && (!writer || writer->idle()); }
};
using TaskLocks = std::map<std::string, TaskFile, std::less<>>;

Poisonable<JobStops>& async_image_jobs() {
  static Poisonable<JobStops> jobs;
  return jobs;
}

Poisonable<TaskLocks>& image_task_locks() {
  static Poisonable<TaskLocks> locks;
  return locks;
}

} // namespace

AsyncImageJobGuard::AsyncImageJobGuard(AsyncImageJobGuard&& other) noexcept
    : stop_(other.stop_), job_id_(std::move(other.job_id_)),
      registered_(std::exchange(other.registered_, false)) {}

AsyncImageJobGuard::~AsyncImageJobGuard() {
  if (!registered_)
    return;
  auto jobs = async_image_jobs().lock();
  if (!jobs)
    return;
  // Only its own entry: the id may have been unregistered and taken by a later job since.
  if (auto found = (*jobs)->find(job_id_); found != (*jobs)->end() && found->second == stop_)
    (*jobs)->erase(found);
}

Result<AsyncImageJobGuard> register_async_image_job(std::string job_id) {
  auto jobs = async_image_jobs().lock();
  if (!jobs)
    return fail(kAsyncJobsUnavailable);
  if ((*jobs)->size() >= kMostAsyncImageJobs || (*jobs)->contains(job_id))
    return fail(kAsyncJobBusyOrFull);
  const async::StopSource stop;
  (*jobs)->emplace(job_id, stop);
  return AsyncImageJobGuard(stop, std::move(job_id));
}

void unregister_async_image_job(std::string_view job_id) {
  auto jobs = async_image_jobs().lock();
  if (!jobs)
    return;
  if (auto found = (*jobs)->find(job_id); found != (*jobs)->end())
    (*jobs)->erase(found);
}

bool cancel_async_image_job(std::string_view job_id) {
  auto jobs = async_image_jobs().lock();
  if (!jobs)
    return false;
  auto found = (*jobs)->find(job_id);
  if (found == (*jobs)->end())
    return false;
  found->second.request_stop();
  return true;
}

Result<std::shared_ptr<async::Mutex>> lock_image_task(const std::string& key) {
  auto locks = image_task_locks().lock();
  if (!locks)
    return fail(kImageTaskLocksUnavailable);
  TaskLocks& held = **locks;
  if (auto found = held.find(key); found != held.end()) {
    if (auto alive = found->second.lock.lock())
      return alive;
  }
  std::erase_if(held, [](const auto& entry) { return entry.second.dead(); });
  const auto in_use =
      std::ranges::count_if(held, [](const auto& entry) { return entry.second.in_use(); });
  if (static_cast<std::size_t>(in_use) > kMostImageTaskLocks)
    return fail(kTooManyImageTasks);
  auto lock = std::make_shared<async::Mutex>();
  held[key].lock = lock;
  return lock;
}

Result<fs::SnapshotWriter<ImageTask>> image_task_writer(const std::filesystem::path& record) {
  auto locks = image_task_locks().lock();
  if (!locks)
    return fail(kImageTaskLocksUnavailable);
  TaskFile& file = (**locks)[shell::path_text(record)];
  if (!file.writer) {
    file.writer.emplace([record](const ImageTask& task) { return save_image_task(record, task); });
  }
  return *file.writer;
}

} // namespace kavro::ai

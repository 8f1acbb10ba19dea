#include "ai/media/async_image_registry.hpp"

#include "core/poisonable_mutex.hpp"
#include "shell/path_components.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <utility>

namespace kavro::ai {
namespace {

// One record file. The lock is not owned: a lock nobody holds any more is dead, replaced or
// discarded later. The writer is, while it has work: the job that handed it over may be gone.
struct TaskFile {
  std::weak_ptr<async::Mutex> lock;
  std::optional<fs::SnapshotWriter<ImageTask>> writer;

  [[nodiscard]] bool in_use() const { return !lock.expired(); }
  [[nodiscard]] bool dead() const { return !in_use() && (!writer || writer->idle()); }
};
using TaskLocks = std::map<std::string, TaskFile, std::less<>>;

Poisonable<TaskLocks>& image_task_locks() {
  static Poisonable<TaskLocks> locks;
  return locks;
}

} // namespace

Result<async::JobGuard> register_async_image_job(async::JobTable& jobs, std::string job_id) {
  auto guard = jobs.add(std::move(job_id));
  if (guard)
    return std::move(*guard);
  if (guard.error() == async::JobRefusal::unavailable)
    return fail(kAsyncJobsUnavailable);
  return fail(kAsyncJobBusyOrFull);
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

/*
 * Hands out the guard, lock and writer that asynchronous media jobs need, and turns refusals into
 * messages. The lock and the writer of a record sit in one entry of the same map, so the key given
 * for the lock must equal the path text of the record.
 */
#include "ai/media/async_image_registry.hpp"

#include "shell/path_components.hpp"

#include <algorithm>
#include <utility>

namespace kavro::ai {

Result<async::JobGuard> register_async_image_job(async::JobTable& jobs, std::string job_id) {
  auto guard = jobs.add(std::move(job_id));
  if (guard)
    return std::move(*guard);
  if (guard.error() == async::JobRefusal::unavailable)
    return fail(kAsyncJobsUnavailable);
  return fail(kAsyncJobBusyOrFull);
}

Result<std::shared_ptr<async::Mutex>> lock_image_task(ImageTaskFiles& files,
                                                      const std::string& key) {
  auto locks = files.lock();
  if (!locks)
    return fail(kImageTaskLocksUnavailable);
  auto& held = **locks;
  if (auto found = held.find(key); found != held.end()) {
    // A key whose lock is alive returns here, before the limit is applied, so joining a record in
    // use is not refused.
    if (auto alive = found->second.lock.lock())
      return alive;
  }
  std::erase_if(held, [](const auto& entry) { return entry.second.dead(); });
  const auto in_use =
      std::ranges::count_if(held, [](const auto& entry) { return entry.second.in_use(); });
  if (static_cast<std::size_t>(in_use) > kMostImageTaskLocks)
    return fail(kTooManyImageTasks);
  auto lock = std::make_shared<async::Mutex>();
  // An entry that survived the erase keeps its writer; only the lock is replaced.
  held[key].lock = lock;
  return lock;
}

Result<fs::SnapshotWriter<ImageTask>> image_task_writer(ImageTaskFiles& files,
                                                        const std::filesystem::path& record) {
  auto locks = files.lock();
  if (!locks)
    return fail(kImageTaskLocksUnavailable);
  ImageTaskFile& file = (**locks)[shell::path_text(record)];
  if (!file.writer) {
    file.writer.emplace([record](const ImageTask& task) { return save_image_task(record, task); });
  }
  return *file.writer;
}

} // namespace kavro::ai

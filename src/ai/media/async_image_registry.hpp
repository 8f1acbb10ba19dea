#pragma once

// The process-wide registries that keep asynchronous image and voice-over jobs apart and
// cancellable: job ids with their stops (at most 1000), and per job record file one asynchronous
// lock, so two jobs never work on the same record at once whatever their ids, and one writer,
// shared by every job of the record, so that a write an ended job left going lands before the
// next job's writes and never after them.

#include "ai/media/detail/image_task.hpp"
#include "core/async/mutex.hpp"
#include "core/async/stop.hpp"
#include "core/fs/snapshot_writer.hpp"
#include "core/result.hpp"

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace kavro::ai {

inline constexpr std::string_view kAsyncJobsUnavailable = "异步任务队列不可用";
inline constexpr std::string_view kAsyncJobBusyOrFull = "异步任务已在执行或队列已满";
inline constexpr std::string_view kImageTaskLocksUnavailable = "图片任务锁不可用";
inline constexpr std::string_view kTooManyImageTasks = "同时执行的图片任务超过限制";

inline constexpr std::size_t kMostAsyncImageJobs = 1000;
// Keys whose lock is in use beyond which a new key is refused (so 1001 can be in use at once).
inline constexpr std::size_t kMostImageTaskLocks = 1000;

// A registered job: its stop, requested by a cancel and never taken back. Dropping the guard,
// however the job ends, removes the registration.
class AsyncImageJobGuard {
public:
  AsyncImageJobGuard(AsyncImageJobGuard&& other) noexcept;
  AsyncImageJobGuard& operator=(AsyncImageJobGuard&&) = delete;
  AsyncImageJobGuard(const AsyncImageJobGuard&) = delete;
  AsyncImageJobGuard& operator=(const AsyncImageJobGuard&) = delete;
  ~AsyncImageJobGuard();

  [[nodiscard]] bool cancelled() const { return stop_.stop_requested(); }
  // What the job waits on beside the provider.
  [[nodiscard]] async::StopToken stop_token() const { return stop_.token(); }
  [[nodiscard]] const std::string& job_id() const { return job_id_; }

private:
  friend Result<AsyncImageJobGuard> register_async_image_job(std::string job_id);
  AsyncImageJobGuard(async::StopSource stop, std::string job_id)
      : stop_(std::move(stop)), job_id_(std::move(job_id)) {}

  async::StopSource stop_;
  std::string job_id_;
  bool registered_ = true;
};

Result<AsyncImageJobGuard> register_async_image_job(std::string job_id);
void unregister_async_image_job(std::string_view job_id);
// True when the id is registered; its stop is now requested. The registration stays until the
// job's guard goes.
bool cancel_async_image_job(std::string_view job_id);

// The lock of one record file (the key is its path as text). The caller waits for it and holds it
// for the whole job; the lock lives while anybody holds the handle.
Result<std::shared_ptr<async::Mutex>> lock_image_task(const std::string& key);

// The one writer of the record file `record`, created on first use; it stays the same for every
// job of the record for as long as a job holds the record's lock or a write handed to it is still
// to be done. Refused like the lock once the registry is broken.
Result<fs::SnapshotWriter<ImageTask>> image_task_writer(const std::filesystem::path& record);

} // namespace kavro::ai

#pragma once

// What keeps asynchronous image and voice-over jobs apart and cancellable: their registration
// under their job id in the environment's table of them (`AiJobTables::async_media`, 1000 at
// most), and the environment's registry of their record files (`AiJobTables::image_tasks`): per
// record file one asynchronous lock, so two jobs never work on the same record at once whatever
// their ids, and one writer, shared by every job of the record, so that a write an ended job left
// going lands before the next job's writes and never after them.

#include "ai/media/detail/image_task.hpp"
#include "ai/studio/job_tables.hpp"
#include "core/async/job_table.hpp"
#include "core/async/mutex.hpp"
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

// Keys whose lock is in use beyond which a new key is refused (so 1001 can be in use at once).
inline constexpr std::size_t kMostImageTaskLocks = 1000;

// Registers a job in `jobs` under its id; refused while a job of that id runs or the table is
// full. The guard's stop is what the job waits on beside the provider; dropping the guard,
// however the job ends, removes the registration.
Result<async::JobGuard> register_async_image_job(async::JobTable& jobs, std::string job_id);

// The lock of one record file (the key is its path as text). The caller waits for it and holds it
// for the whole job; the lock lives while anybody holds the handle.
Result<std::shared_ptr<async::Mutex>> lock_image_task(ImageTaskFiles& files,
                                                      const std::string& key);

// The one writer of the record file `record`, created on first use; it stays the same for every
// job of the record for as long as a job holds the record's lock or a write handed to it is still
// to be done. Refused like the lock once the registry is broken.
Result<fs::SnapshotWriter<ImageTask>> image_task_writer(ImageTaskFiles& files,
                                                        const std::filesystem::path& record);

} // namespace kavro::ai

#pragma once

// The running jobs of one AI service environment, which `ai_cancel_job` stops by their id: the
// scene video jobs, the asynchronous image and voice-over tasks (with the locks and writers of
// their record files), the image and voice-over generations and the render. Each table keeps only
// what finds a job; the rules of a kind of job stay with the folder that runs it (video/, media/,
// commands/, render/).

#include "ai/records/asset_revision.hpp"
#include "ai/records/image_task_record.hpp"
#include "core/async/job_table.hpp"
#include "core/async/mutex.hpp"
#include "core/async/task.hpp"
#include "core/fs/snapshot_writer.hpp"
#include "core/poisonable_mutex.hpp"
#include "core/process/child.hpp"
#include "core/result.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kavro::ai {

inline constexpr std::size_t kMostAsyncImageJobs = 1000;

inline constexpr std::string_view kAiJobsUnavailable = "AI 任务状态不可用";

using GenerationTask = async::Task<Result<AssetRevision>>;

// Job id text (exactly as sent) to the abort handle of the task running that image or voice-over
// generation. The lock is held for one insert or removal only; a holder that fails marks it
// unusable for good.
class AiJobRegistry {
public:
  // Registers the task under the id, replacing (and dropping, not stopping) an earlier one; the
  // answer identifies this registration.
  Result<std::uint64_t> insert(const std::string& job_id, GenerationTask task);
  // Removes whatever the id holds now.
  Result<std::optional<GenerationTask>> remove(std::string_view job_id);
  // Removes the entry only while it is still registration `token`.
  Status remove_own(std::string_view job_id, std::uint64_t token);

  std::size_t size();

  // Marks the registry unusable, as a holder that failed would.
  void poison_for_test();

private:
  struct Entry {
    std::uint64_t token = 0;
    GenerationTask task;
  };
  struct Jobs {
    std::map<std::string, Entry, std::less<>> entries;
    std::uint64_t next_token = 1;
  };
  Poisonable<Jobs> jobs_;
};

// The one render slot: the id of the admitted render from its admission to its end, and the one
// FFmpeg process it runs at the moment. How a render takes, uses and leaves it is
// render/ffmpeg_job's.
struct RenderSlot {
  // Empty: no render holds the slot.
  std::string job_id;
  // Held by an admission (to the render's end) rather than by one FFmpeg run.
  bool admitted = false;
  bool cancelled = false;
  // Shared with the runner, which reaps the process by dropping the last handle; a cancel only
  // kills through its copy.
  std::shared_ptr<process::Child> process;
};

struct RenderRegistry {
  // One render at a time: set while a render runs, from its start to its end.
  std::atomic<bool> running{false};
  Poisonable<RenderSlot> slot;
};

// One record file of the asynchronous image and voice-over tasks (the key of `ImageTaskFiles` is
// its path as text). The lock is not owned: a lock nobody holds any more is dead, replaced or
// discarded later. The writer is, while it has work: the job that handed it over may be gone.
// How they are taken is media/async_image_registry's.
struct ImageTaskFile {
  std::weak_ptr<async::Mutex> lock;
  std::optional<fs::SnapshotWriter<ImageTask>> writer;

  [[nodiscard]] bool in_use() const { return !lock.expired(); }
  [[nodiscard]] bool dead() const { return !in_use() && (!writer || writer->idle()); }
};
using ImageTaskFiles = Poisonable<std::map<std::string, ImageTaskFile, std::less<>>>;

// The video jobs, one per scene of a project (the table's key), and the asynchronous image and
// voice-over tasks, 1000 at most, stop through their table (their record files are kept apart by
// `image_tasks`); a generation is aborted through the
// registry; the render is cancelled through its slot.
struct AiJobTables {
  async::JobTable video;
  async::JobTable async_media{kMostAsyncImageJobs};
  ImageTaskFiles image_tasks;
  AiJobRegistry generations;
  RenderRegistry render;
};

} // namespace kavro::ai

#pragma once

// Image and voice-over generations as jobs under an id the front end chose: each runs as a task
// of its own whose handle the process-wide registry keeps, so that a cancel can abort it at its
// next waiting point; the cancel also reaches the video jobs and the asynchronous image and audio
// tasks of the environment's job tables and the running render, all kept under the same kind of
// id.

#include "ai/records/asset_revision.hpp"
#include "ai/studio/service_environment.hpp"
#include "core/async/task.hpp"
#include "core/poisonable_mutex.hpp"
#include "core/result.hpp"

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kavro::ai {

inline constexpr std::string_view kAiJobsUnavailable = "AI 任务状态不可用";
inline constexpr std::string_view kImageJobCancelled = "图片任务已取消";
inline constexpr std::string_view kSpeechJobCancelled = "配音任务已取消";
inline constexpr std::string_view kInvalidJobId = "无效的任务 ID";

using GenerationTask = async::Task<Result<AssetRevision>>;

// Job id text (exactly as sent) to the abort handle of the task running that job. The lock is
// held for one insert or removal only; a holder that fails marks it unusable for good.
class AiJobRegistry {
public:
  // The process's registry, made on first use.
  static AiJobRegistry& process();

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

enum class GenerationKind { image, speech };

// Starts `generation` as a task of its own, registers it under the job id, waits for it and
// answers its result. An aborted or failed task answers the kind's cancel text; a failed one's
// cause goes to `log` and its own registration is removed.
boost::asio::awaitable<Result<AssetRevision>>
run_generation_job(std::string job_id, GenerationKind kind,
                   boost::asio::awaitable<Result<AssetRevision>> generation,
                   std::function<void(std::string_view)> log,
                   AiJobRegistry& registry = AiJobRegistry::process());

// The steps of a cancel, in order: the video jobs and the asynchronous tasks of `jobs`, the
// registry (whose task is aborted once the render has been asked), the render. True when any of
// them found the job.
Result<bool> cancel_ai_job(std::string_view job_id, AiJobTables& jobs,
                           AiJobRegistry& registry = AiJobRegistry::process());

} // namespace kavro::ai

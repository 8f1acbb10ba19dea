#pragma once

// Every change of a stored project is a load, change and save of `project.json` under that
// project's save lock, so that no change overwrites another one saved meanwhile. A lock is made
// on first use of an id text (exactly as passed: two spellings of one UUID are two locks) and
// kept in the environment's store locks for as long as the environment lives. A holder that ends
// with an exception marks the lock unusable for good: the document may be half-changed, so no later
// change may build on it. The locks block their thread: callers on the runtime run these through
// `async::run_blocking`.

#include "ai/records/ai_project.hpp"
#include "ai/records/asset_revision.hpp"
#include "ai/records/video_task.hpp"
#include "ai/studio/service_environment.hpp"
#include "core/poisonable_mutex.hpp"
#include "core/result.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

namespace kavro::ai {

inline constexpr std::string_view kSaveLockUnavailable = "项目保存锁不可用";
inline constexpr std::string_view kSceneDeleted = "镜头已经被删除";

// The save lock of one project id text, created on first use. Never fails.
std::shared_ptr<PoisonableMutex> project_save_lock(const AiServiceEnvironment& environment,
                                                   std::string_view project_id);

// How many ids have a lock (one per distinct id text since the environment was made, deleted
// projects included).
std::size_t project_save_lock_count(const AiServiceEnvironment& environment);

// `save_project` under the lock of the project's own `id`; the project as saved.
Result<AiProject> save_project_locked(AiProject project, const AiServiceEnvironment& environment);

// Changes one stored project: under the lock of `project_id`, loads the document, refuses one
// whose own `id` differs from `project_id` ("本地作品内容损坏": a copied folder must not be saved
// under another project's lock), applies `edit` and saves. An error of `edit` ends it with
// nothing written. Answers the project as saved.
using ProjectEdit = std::function<Status(AiProject&)>;
Result<AiProject> edit_project_locked(std::string_view project_id, const ProjectEdit& edit,
                                      const AiServiceEnvironment& environment);

// The five changes that long work records in a project.
struct SetProjectMusic {
  std::string path;
};
struct ApplyImageResult {
  std::string scene_id;
  AssetRevision revision;
  // The text the image was made from; the scene's `visual` is stale when it differs.
  std::string source_text;
  std::string aspect_ratio;
};
struct ApplySpeechResult {
  std::string scene_id;
  AssetRevision revision;
  std::string source_text;
  std::uint32_t duration_seconds = 0;
};
struct ApplyVideoResult {
  std::string scene_id;
  AssetRevision revision;
  std::string source_text;
  VideoTask task;
};
struct RecordVideoTaskStage {
  std::string scene_id;
  VideoTask task;
};
using ProjectChange = std::variant<SetProjectMusic, ApplyImageResult, ApplySpeechResult,
                                   ApplyVideoResult, RecordVideoTaskStage>;

// Applies one change to a loaded project, `updatedAt` = `now`; "镜头已经被删除" when its scene
// is gone.
Status apply_project_change(AiProject& project, const ProjectChange& change, std::string now);

// `edit_project_locked` with one of the five changes (`update_project_locked(id,
// SetProjectMusic{path})`), stamped with the environment's clock.
Status update_project_locked(std::string_view project_id, const ProjectChange& change,
                             const AiServiceEnvironment& environment);

} // namespace kavro::ai

/*
 * Serialises changes to a stored project by running them under a lock found by the project's id
 * text. Whole-project saves and edits both go through `with_project_lock`; an edit loads the
 * document inside the lock, changes that copy and saves it. `update_project_locked` is such an
 * edit whose change is one alternative of a variant, applied by `apply_project_change`. That
 * function itself takes no lock and writes nothing to disk.
 */
#include "ai/studio/project_locks.hpp"

#include "ai/studio/project_store.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>

namespace kavro::ai {
namespace {

// The pointer leads into `project.scenes` and is good only until that vector is resized or
// reordered. Null when no scene has the id.
AiScene* find_scene(AiProject& project, std::string_view scene_id) {
  for (AiScene& scene : project.scenes) {
    if (scene.id == scene_id)
      return &scene;
  }
  return nullptr;
}

// Runs `work` while holding the project's lock. An exception that leaves `work` releases the
// guard during unwinding, which marks the lock unusable; the caller gets the lock's sentence.
template <class Work>
auto with_project_lock(const AiServiceEnvironment& environment, std::string_view project_id,
                       Work&& work) -> decltype(work()) {
  // Declared outside the `try`, so the mutex outlives the guard that is released during unwinding.
  const auto lock = project_save_lock(environment, project_id);
  try {
    auto guard = lock->lock();
    if (!guard)
      return fail(kSaveLockUnavailable);
    return work();
  } catch (...) {
    return fail(kSaveLockUnavailable);
  }
}

} // namespace

std::shared_ptr<PoisonableMutex> project_save_lock(const AiServiceEnvironment& environment,
                                                   std::string_view project_id) {
  AiStoreLocks& locks = *environment.locks;
  // Covers only the map lookup and insertion, not the wait for the returned lock, so a slow save
  // of one project does not hold up finding the lock of another.
  std::lock_guard guard(locks.projects_mutex);
  auto found = locks.projects.find(project_id);
  if (found == locks.projects.end())
    found =
        locks.projects.emplace(std::string(project_id), std::make_shared<PoisonableMutex>()).first;
  return found->second;
}

std::size_t project_save_lock_count(const AiServiceEnvironment& environment) {
  AiStoreLocks& locks = *environment.locks;
  std::lock_guard guard(locks.projects_mutex);
  return locks.projects.size();
}

Result<AiProject> save_project_locked(AiProject project, const AiServiceEnvironment& environment) {
  // Copied first, because the project is moved away inside the work while the lock is looked up
  // through a view of its id.
  const std::string id = project.id;
  return with_project_lock(environment, id, [&]() -> Result<AiProject> {
    return save_project(std::move(project), environment);
  });
}

Result<AiProject> edit_project_locked(std::string_view project_id, const ProjectEdit& edit,
                                      const AiServiceEnvironment& environment) {
  return with_project_lock(environment, project_id, [&]() -> Result<AiProject> {
    auto project = load_project(project_id, environment);
    if (!project)
      return project;
    // The texts are compared as they stand, so another spelling of the same UUID is refused as
    // well.
    if (project->id != project_id)
      return fail(kProjectDamaged);
    if (auto edited = edit(*project); !edited)
      return fail(std::move(edited.error()));
    return save_project(std::move(*project), environment);
  });
}

Status apply_project_change(AiProject& project, const ProjectChange& change, std::string now) {
  // The four scene changes find their scene first; `scene` is null only for the music.
  struct Apply {
    AiProject& project;
    AiScene* scene;

    void operator()(const SetProjectMusic& music) const {
      // The earlier settings are replaced whole; a volume chosen before does not carry over to the
      // new path.
      project.music = MusicSettings{music.path, 0.15F, 0.0F, 1.0F};
      // The rendered film no longer matches the project once its music changes, so its path is
      // forgotten. The image, speech and video results do the same.
      project.final_video_path.reset();
    }
    void operator()(const ApplyImageResult& image) const {
      scene->image_path = image.revision.path;
      scene->image_revision_id = image.revision.id;
      scene->image_aspect_ratio = image.aspect_ratio;
      // Catches a scene edited while its image was being made: made from "a cat" while `visual`
      // now reads "a dog", the image is stored but marked stale.
      scene->image_stale = scene->visual != image.source_text;
      scene->image_revisions.push_back(image.revision);
      project.final_video_path.reset();
    }
    void operator()(const ApplySpeechResult& speech) const {
      scene->audio_path = speech.revision.path;
      scene->audio_revision_id = speech.revision.id;
      scene->audio_revisions.push_back(speech.revision);
      scene->narration_stale = scene->narration != speech.source_text;
      // Speech can lengthen a scene but never shorten it: 5 seconds with 8 of speech become 8,
      // while 10 with 8 stay 10.
      scene->duration_seconds = std::max(scene->duration_seconds, speech.duration_seconds);
      project.final_video_path.reset();
    }
    void operator()(const ApplyVideoResult& video) const {
      scene->video_revisions.push_back(video.revision);
      scene->video_revision_id = video.revision.id;
      scene->video_path = video.revision.path;
      scene->video_aspect_ratio = video.revision.aspect_ratio;
      scene->video_stale = scene->visual != video.source_text;
      scene->video_task = video.task;
      project.final_video_path.reset();
    }
    // Only the task's progress is recorded; no picture or sound changes, so the final video stays.
    void operator()(const RecordVideoTaskStage& stage) const { scene->video_task = stage.task; }
  };
  const std::string* scene_id = std::visit(
      [](const auto& one) -> const std::string* {
        // Any alternative with a `scene_id` member is looked up below. One without it reaches
        // `Apply` with a null `scene`, so its handler must not touch the scene.
        if constexpr (requires { one.scene_id; })
          return &one.scene_id;
        else
          return nullptr;
      },
      change);
  AiScene* scene = nullptr;
  if (scene_id != nullptr) {
    scene = find_scene(project, *scene_id);
    // Returns before anything is applied, so the project and its `updated_at` stay as they were.
    if (scene == nullptr)
      return fail(kSceneDeleted);
  }
  std::visit(Apply{project, scene}, change);
  project.updated_at = std::move(now);
  return {};
}

Status update_project_locked(std::string_view project_id, const ProjectChange& change,
                             const AiServiceEnvironment& environment) {
  auto saved = edit_project_locked(
      project_id,
      [&](AiProject& project) {
        // The clock is read inside the edit, after the lock was won and the document loaded, so
        // time spent waiting does not make the stamp too old.
        return apply_project_change(project, change, now_rfc3339(*environment.clock));
      },
      environment);
  if (!saved)
    return fail(std::move(saved.error()));
  return {};
}

} // namespace kavro::ai

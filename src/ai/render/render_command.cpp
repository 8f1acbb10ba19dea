/*
 * Turns a saved project into its final video and records where that video lies. The coroutine
 * loads the project, refuses scenes that are not ready, copies what the render needs into a
 * request, and renders only with a runnable FFmpeg. The project is edited only after the render
 * has succeeded, so a failed or cancelled render records nothing.
 */
#include "ai/render/render_command.hpp"

#include "ai/render/detail/render_job.hpp"
#include "ai/studio/data_folders.hpp"
#include "ai/studio/project_locks.hpp"
#include "ai/studio/project_store.hpp"
#include "shell/commands/blocking_work.hpp"
#include "shell/path_components.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <utility>

namespace kavro::ai {
namespace {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;

// Judges only the visual that render_storyboard would use: a "video" scene with a stale image is
// still ready, and any other type depends on its image. A missing voice-over does not block, but a
// stale narration does.
bool scene_ready(const AiScene& scene) {
  if (scene.narration_stale)
    return false;
  if (scene.visual_type == "video")
    return scene.video_path.has_value() && !scene.video_stale;
  return scene.image_path.has_value() && !scene.image_stale;
}

} // namespace

bool scenes_ready_to_render(const AiProject& project) {
  // all_of is true for an empty list, so a project without scenes has to be refused separately.
  return !project.scenes.empty() && std::ranges::all_of(project.scenes, scene_ready);
}

asio::awaitable<Result<AiProject>> render_project(std::string job_id, std::string project_id,
                                                  const AiServiceEnvironment& environment,
                                                  shell::JobRegistration registration) {
  // Both ids become parts of folder names, the job id in the work folder's ".render-" name, so
  // only UUID text may pass.
  if (!is_uuid_text(job_id) || !is_uuid_text(project_id))
    co_return fail(kRenderArgumentsInvalid);
  auto project = co_await load_project_on_pool(project_id, environment);
  if (!project)
    co_return fail(std::move(project.error()));
  if (!scenes_ready_to_render(*project))
    co_return fail(kScenesNotReady);
  // The projects folder is created when missing.
  auto projects = co_await async::run_blocking(
      [&environment] { return projects_root_dir(*environment.root_slot); });
  if (!projects)
    co_return fail(std::move(projects.error()));

  const stdfs::path folder = *projects / project_id;
  // A copy of the project as loaded above: edits saved while the render runs do not reach it.
  const RenderRequest request{.project_folder = folder,
                              .final_video_path = folder / stdfs::path(kFinalVideoFile),
                              .captions_path = folder / stdfs::path(kCaptionsFile),
                              .aspect_ratio = project->aspect_ratio,
                              .scenes = project->scenes,
                              .subtitle_settings = project->subtitle_settings,
                              .music = project->music};
  // The packaged FFmpeg is looked for on disk, and its inspection runs it briefly: a child is
  // waited for on the blocking pool.
  std::optional<stdfs::path> ffmpeg;
  const bool runnable = co_await async::run_blocking([&] {
    ffmpeg = packaged_ffmpeg(environment);
    return shell::inspect_ffmpeg_runtime(ffmpeg, environment.media_runtime).runnable;
  });
  if (!runnable)
    co_return fail(kNoLocalRenderer);

  auto rendered = co_await shell::on_blocking_pool(kRenderTaskBroke, [&] {
    return start_render_job(environment.jobs->render, ffmpeg, job_id, request,
                            environment.media_runtime, registration);
  });
  if (!rendered)
    co_return fail(std::move(rendered.error()));

  const std::string final_video = shell::path_text(*rendered);
  auto saved = co_await shell::on_blocking_pool(kSaveLockUnavailable, [&] {
    // Changes two fields of the project handed in by the store. Writing back the copy loaded
    // before the render could undo edits saved in the meantime.
    return edit_project_locked(
        project_id,
        [&](AiProject& stored) -> Status {
          stored.final_video_path = final_video;
          stored.updated_at = now_rfc3339(*environment.clock);
          return {};
        },
        environment);
  });
  if (!saved)
    co_return fail(std::move(saved.error()));
  // Must come before the return, which moves the saved project out.
  import_project_media(environment, *rendered, saved->id);
  co_return std::move(*saved);
}

} // namespace kavro::ai

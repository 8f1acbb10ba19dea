/*
 * Keeps one scene from having two running video jobs and gives a running job its way to store
 * progress. A job registers first and holds the returned guard while it runs; after that each new
 * task state goes into the project, and the front end hears of it only once the store has
 * succeeded. The closing ready event stores nothing itself.
 */
#include "ai/video/video_job_registry.hpp"

#include "ai/studio/project_locks.hpp"
#include "core/async/runtime.hpp"
#include "core/json/writer.hpp"

#include <utility>

namespace kavro::ai {

namespace {

std::string scene_key_of(std::string_view project_id, std::string_view scene_id) {
  std::string key(project_id);
  key += ':';
  key += scene_id;
  return key;
}

} // namespace

Result<async::JobGuard> register_video_job(async::JobTable& jobs, std::string job_id,
                                           std::string_view project_id, std::string_view scene_id) {
  // The table can refuse for the id or for the scene key: project "p1" with scene "s2" gives
  // "p1:s2", so scene "s2" of another project stays free to run.
  auto guard = jobs.add(std::move(job_id), scene_key_of(project_id, scene_id));
  if (guard)
    return std::move(*guard);
  switch (guard.error()) {
  case async::JobRefusal::id_running:
    return fail(kVideoJobIdRunning);
  case async::JobRefusal::key_running:
    return fail(kSceneVideoJobRunning);
  case async::JobRefusal::full:
  case async::JobRefusal::unavailable:
    break;
  }
  return fail(kVideoJobsUnavailable);
}

boost::asio::awaitable<Status> record_video_task(shell::AppHandle& app,
                                                 const std::string& project_id,
                                                 const std::string& scene_id, const VideoTask& task,
                                                 const AiServiceEnvironment& environment) {
  const ProjectChange change = RecordVideoTaskStage{scene_id, task};
  // The lambda borrows the arguments and `change` by reference; they stay alive because this
  // coroutine is suspended until the update has returned.
  auto stored = co_await async::run_blocking(
      [&] { return update_project_locked(project_id, change, environment); });
  if (!stored)
    co_return stored;
  json::Value payload = {{"projectId", project_id},
                         {"sceneId", scene_id},
                         {"state", task.state},
                         {"cancelResult", nullptr}};
  // The member is already present as null, so listeners find `cancelResult` in every event sent
  // from here.
  if (task.cancel_result)
    payload["cancelResult"] = *task.cancel_result;
  app.emit(kVideoStageEvent, json::write_compact_sorted(payload));
  co_return Status{};
}

void announce_video_ready(shell::AppHandle& app, std::string_view project_id,
                          std::string_view scene_id) {
  const json::Value payload = {{"projectId", std::string(project_id)},
                               {"sceneId", std::string(scene_id)},
                               {"state", std::string(video_task_state::ready)}};
  app.emit(kVideoStageEvent, json::write_compact_sorted(payload));
}

} // namespace kavro::ai

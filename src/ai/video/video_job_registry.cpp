#include "ai/video/video_job_registry.hpp"

#include "ai/studio/project_locks.hpp"
#include "core/async/runtime.hpp"
#include "core/json/writer.hpp"
#include "core/poisonable_mutex.hpp"

#include <map>
#include <utility>

namespace kavro::ai {

namespace {

struct VideoJobEntry {
  std::string scene_key;
  async::StopSource stop;
};

using VideoJobs = std::map<std::string, VideoJobEntry, std::less<>>;

Poisonable<VideoJobs>& video_jobs() {
  static Poisonable<VideoJobs> jobs;
  return jobs;
}

std::string scene_key_of(std::string_view project_id, std::string_view scene_id) {
  std::string key(project_id);
  key += ':';
  key += scene_id;
  return key;
}

} // namespace

VideoJobGuard::VideoJobGuard(VideoJobGuard&& other) noexcept
    : stop_(other.stop_), job_id_(std::move(other.job_id_)),
      registered_(std::exchange(other.registered_, false)) {}

VideoJobGuard::~VideoJobGuard() {
  if (!registered_)
    return;
  auto jobs = video_jobs().lock();
  if (!jobs)
    return;
  // Its own entry only, known by its stop.
  if (auto found = (*jobs)->find(job_id_); found != (*jobs)->end() && found->second.stop == stop_)
    (*jobs)->erase(found);
}

Result<VideoJobGuard> register_video_job(std::string job_id, std::string_view project_id,
                                         std::string_view scene_id) {
  async::StopSource stop;
  std::string scene_key = scene_key_of(project_id, scene_id);
  auto jobs = video_jobs().lock();
  if (!jobs)
    return fail(kVideoJobsUnavailable);
  for (const auto& [id, entry] : **jobs) {
    if (entry.scene_key == scene_key)
      return fail(kSceneVideoJobRunning);
  }
  if ((*jobs)->contains(job_id))
    return fail(kVideoJobIdRunning);
  (*jobs)->emplace(job_id, VideoJobEntry{std::move(scene_key), stop});
  return VideoJobGuard(std::move(stop), std::move(job_id));
}

bool cancel_video_job(std::string_view job_id) {
  auto jobs = video_jobs().lock();
  if (!jobs)
    return false;
  auto found = (*jobs)->find(job_id);
  if (found == (*jobs)->end())
    return false;
  found->second.stop.request_stop();
  return true;
}

void unregister_video_job(std::string_view job_id) {
  auto jobs = video_jobs().lock();
  if (!jobs)
    return;
  if (auto found = (*jobs)->find(job_id); found != (*jobs)->end())
    (*jobs)->erase(found);
}

boost::asio::awaitable<Status> record_video_task(shell::AppHandle& app,
                                                 const std::string& project_id,
                                                 const std::string& scene_id, const VideoTask& task,
                                                 const AiServiceEnvironment& environment) {
  const ProjectChange change = RecordVideoTaskStage{scene_id, task};
  auto stored = co_await async::run_blocking(
      [&] { return update_project_locked(project_id, change, environment); });
  if (!stored)
    co_return stored;
  json::Value payload = {{"projectId", project_id},
                         {"sceneId", scene_id},
                         {"state", task.state},
                         {"cancelResult", nullptr}};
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

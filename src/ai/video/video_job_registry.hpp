#pragma once

// The registration of a scene video job in the environment's table of them
// (`AiJobTables::video`), one per scene of a project whatever job id the front end sends, each
// with the stop that `ai_cancel_job` requests; and the one road by which a running job stores its
// scene's task, announced to the front end after every store.

#include "ai/records/video_task.hpp"
#include "ai/studio/service_environment.hpp"
#include "core/async/job_table.hpp"
#include "core/result.hpp"
#include "shell/commands/app_handle.hpp"

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

namespace kavro::ai {

inline constexpr std::string_view kVideoJobsUnavailable = "视频任务队列不可用";
inline constexpr std::string_view kSceneVideoJobRunning = "该镜头已有视频任务，禁止重复提交扣费";
// A second job under a running job's id would take over its entry: the older job's scene would
// lose its guard and could be paid for twice.
inline constexpr std::string_view kVideoJobIdRunning = "该视频任务 ID 已在运行，禁止重复提交扣费";

inline constexpr std::string_view kVideoStageEvent = "ai-video-stage";

// Registers a job in `jobs` under its id, keyed by its project and scene; refused while a job of
// that scene or of that id runs. The guard's stop is what the job's wait watches beside its
// pauses; dropping the guard, however the job ends, removes its own entry and no other.
Result<async::JobGuard> register_video_job(async::JobTable& jobs, std::string job_id,
                                           std::string_view project_id, std::string_view scene_id);

// Stores the task in its scene under the project's save lock, then sends "ai-video-stage" with
// the project, the scene, the state and the cancel result (null when none). Nothing is sent when
// the store fails.
boost::asio::awaitable<Status> record_video_task(shell::AppHandle& app,
                                                 const std::string& project_id,
                                                 const std::string& scene_id, const VideoTask& task,
                                                 const AiServiceEnvironment& environment);

// The closing "ai-video-stage" of a stored video: project, scene and "ready", nothing else.
void announce_video_ready(shell::AppHandle& app, std::string_view project_id,
                          std::string_view scene_id);

} // namespace kavro::ai

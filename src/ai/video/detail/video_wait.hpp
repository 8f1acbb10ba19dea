#pragma once

// Following one accepted video task to its end: the provider is asked at once and then at growing
// pauses until the task has finished, the time limit has passed or the user stopped the job;
// every stage change is stored and announced; a finished video is fetched into the project and
// recorded as the scene's new revision. Nothing here ever submits: a failed query, the time limit
// and a failed download leave the ticket in the task, so the user can resume without paying
// again.

#include "ai/records/asset_revision.hpp"
#include "ai/records/video_task.hpp"
#include "ai/studio/provider_resolution.hpp"
#include "ai/studio/service_environment.hpp"
#include "ai/tasks/adapters.hpp"
#include "ai/tasks/task_states.hpp"
#include "ai/transport/client.hpp"
#include "ai/video/detail/video_task_follow.hpp"
#include "ai/video/video_job_registry.hpp"
#include "core/async/stop.hpp"
#include "core/async/time.hpp"
#include "core/result.hpp"
#include "shell/commands/app_handle.hpp"

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <string>

namespace kavro::ai {

inline constexpr std::string_view kProviderVideoFailed = "供应商视频生成失败；其他镜头素材均已保留";
inline constexpr std::string_view kVideoStillRunning =
    "视频任务仍未完成；已保存供应商任务 ID，可继续查询，不会重新提交";

inline constexpr std::uint64_t kDefaultVideoPollSeconds = 2;
inline constexpr std::uint64_t kDefaultVideoTimeLimitSeconds = 1200;
inline constexpr std::uint64_t kLongestVideoPauseSeconds = 120;

// Where the wait reads the time and sleeps, and the length of its units: tests make a second a
// few milliseconds and hand in time that moves only when told.
struct VideoWaitTiming {
  const async::TimeSource* time = &async::steady_time();
  std::chrono::milliseconds second{1000};
};

// What a job hands the wait besides the task: its environment (files, job tables), its transport
// and its timing.
struct VideoWaitContext {
  const AiServiceEnvironment& environment;
  TransportSettings transport;
  VideoWaitTiming timing;
};

// The pause after the `pauses`-th query (1 for the first): the interval times 1 for the 1st to
// 9th, 2 for the 10th to 19th, 3 for the 20th to 29th and 4 from the 30th, at most 120 seconds.
std::uint64_t video_poll_pause_seconds(std::uint64_t interval_seconds, std::uint32_t pauses);

// The interval of a connection: its mapping's, never below one second (a zero interval would
// query a paid API without pause for the whole time limit), 2 seconds without one.
std::uint64_t video_poll_interval_seconds(const ProviderProfile& profile);

struct VideoWaitScene {
  std::string project_id;
  std::string scene_id;
  std::string aspect_ratio;
  std::string prompt;
};

boost::asio::awaitable<Result<AssetRevision>>
wait_video_task(const ResolvedProvider& provider, const async::StopToken& stop,
                const VideoBackend& backend, const VideoTicket& ticket, VideoTask& task,
                shell::AppHandle& app, const VideoWaitScene& scene,
                const VideoWaitContext& context);

} // namespace kavro::ai

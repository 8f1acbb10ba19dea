/*
 * Polls one accepted task until it ends and turns a finished one into a new revision of its scene.
 * Each turn of the loop in run() checks for a stop, queries the provider, stores a changed state,
 * checks the deadline and then pauses. A stop leads to a cancel request, a success to the download
 * and the project update. The caller's VideoTask is changed in place, so after a failure it still
 * shows the stage the wait had reached.
 */
#include "ai/video/detail/video_wait.hpp"

#include "ai/studio/project_locks.hpp"
#include "ai/studio/project_store.hpp"
#include "ai/video/detail/video_task_follow.hpp"
#include "ai/video/video_task_status.hpp"
#include "core/async/runtime.hpp"
#include "core/async/select.hpp"
#include "core/clock.hpp"
#include "core/uuid.hpp"

#include <algorithm>
#include <limits>
#include <system_error>

namespace kavro::ai {

namespace asio = boost::asio;

namespace {

using async::Clock;

// `count` units, saturating far beyond any wait instead of overflowing.
Clock::duration units(std::uint64_t count, std::chrono::milliseconds unit) {
  constexpr auto longest = std::chrono::hours(24 * 365 * 100);
  // A unit of zero or less counts as 1 ms, which keeps the division below from dividing by zero.
  const auto unit_count = static_cast<std::uint64_t>(std::max<std::int64_t>(unit.count(), 1));
  const std::uint64_t longest_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(longest).count();
  // Dividing the limit instead of multiplying the count means the product is formed only when it
  // fits. With a unit of 1000 ms, 1200 units give 1,200,000 ms, and counts above 3,153,600,000
  // give the hundred years.
  if (count > longest_ms / unit_count)
    return longest;
  return std::chrono::milliseconds(static_cast<std::int64_t>(count * unit_count));
}

// A cancel call that failed says nothing about the task, so it reads as unconfirmed, not as
// unsupported.
std::string_view cancel_result_text(const Result<CancelOutcome>& outcome) {
  if (!outcome)
    return video_cancel_result::unconfirmed;
  switch (*outcome) {
  case CancelOutcome::Requested:
    return video_cancel_result::requested;
  case CancelOutcome::AlreadyCompleted:
    return video_cancel_result::already_finished;
  case CancelOutcome::Unsupported:
    break;
  }
  return video_cancel_result::unsupported;
}

// Borrows everything but `calls_`, so the arguments of wait_video_task() must outlive the awaited
// result. The object itself lives in that coroutine's frame.
class VideoWait {
public:
  VideoWait(const ResolvedProvider& provider, const async::StopToken& stop,
            const VideoBackend& backend, const VideoTicket& ticket, VideoTask& task,
            shell::AppHandle& app, const VideoWaitScene& scene, const VideoWaitContext& context)
      : provider_(provider), stop_(stop), backend_(backend), ticket_(ticket), task_(task),
        app_(app), scene_(scene), context_(context),
        calls_(video_calls_of(context.environment, context.transport)) {}

  asio::awaitable<Result<AssetRevision>> run() {
    const async::TimeSource& time = *context_.timing.time;
    const std::uint64_t interval = video_poll_interval_seconds(provider_.profile);
    // A configured limit of 0 is taken as it stands: the deadline is then already reached after
    // the first query, which is still made and whose success still counts.
    std::uint64_t limit = kDefaultVideoTimeLimitSeconds;
    if (provider_.profile.video_config && provider_.profile.video_config->timeout_seconds)
      limit = *provider_.profile.video_config->timeout_seconds;
    const Clock::time_point deadline = time.now() + units(limit, context_.timing.second);
    std::uint32_t pauses = 0;
    for (;;) {
      // Checked before each query, so a stop that cut the pause short sends no further query. A
      // stop during a query is seen on the next turn only; if that query reports success, the
      // download goes ahead.
      if (stop_.stop_requested())
        co_return co_await stop();
      // Copied before the state is overwritten, so that repeated answers write nothing: queued,
      // queued, processing is stored once, at the change.
      const std::string previous = task_.state;
      auto state = co_await query_backend_task_state(backend_, ticket_, calls_);
      if (!state)
        co_return std::unexpected(std::move(state.error()));
      switch (*state) {
      case TaskState::Pending:
      case TaskState::Running: {
        task_.state =
            *state == TaskState::Pending ? video_task_state::queued : video_task_state::processing;
        if (task_.state != previous) {
          if (auto stored = co_await record(); !stored)
            co_return std::unexpected(std::move(stored.error()));
        }
        break;
      }
      case TaskState::Failed: {
        task_.state = video_task_state::failed;
        if (auto stored = co_await record(); !stored)
          co_return std::unexpected(std::move(stored.error()));
        co_return fail(kProviderVideoFailed);
      }
      case TaskState::Succeeded: {
        // Stored before the download starts. If that fails, the task stays in this state with its
        // ticket, and a resumed job queries the provider again and fetches anew.
        task_.state = video_task_state::downloading;
        if (auto stored = co_await record(); !stored)
          co_return std::unexpected(std::move(stored.error()));
        co_return co_await fetch_and_finish();
      }
      }
      // Comes after the query, so a video finished late is still taken. The pause is not cut to
      // the deadline: with a limit of 1200 seconds, a pause of 8 begun at 1199 allows one more
      // query at 1207.
      if (time.now() >= deadline)
        co_return fail(kVideoStillRunning);
      // Stops at the maximum, since wrapping to zero would bring back the shortest pause.
      if (pauses < std::numeric_limits<std::uint32_t>::max())
        ++pauses;
      const Clock::time_point next =
          time.now() + units(video_poll_pause_seconds(interval, pauses), context_.timing.second);
      // The pause ends early, at once, when the job is stopped; a pause of nothing is no wait.
      if (time.now() < next)
        static_cast<void>(co_await async::select(time.sleep_until(next), stop_));
    }
  }

private:
  asio::awaitable<Status> record() {
    co_return co_await record_video_task(app_, scene_.project_id, scene_.scene_id, task_,
                                         context_.environment);
  }

  // Ends as an error carrying the cancel text, whatever the provider answered. The task becomes
  // cancelled in each case, and a cancelled task cannot be resumed.
  asio::awaitable<Result<AssetRevision>> stop() {
    const auto outcome = co_await cancel_video_task(backend_, ticket_, context_.transport);
    const std::string_view text = cancel_result_text(outcome);
    task_.cancel_result = std::string(text);
    task_.state = video_task_state::cancelled;
    if (auto stored = co_await record(); !stored)
      co_return std::unexpected(std::move(stored.error()));
    co_return fail(text);
  }

  asio::awaitable<Result<AssetRevision>> fetch_and_finish() {
    const AiServiceEnvironment& environment = context_.environment;
    const std::string& project_id = scene_.project_id;
    // The projects folder and the scene's video folder are made when missing.
    auto folder = co_await async::run_blocking([&]() -> Result<std::filesystem::path> {
      auto project = project_folder(project_id, environment);
      if (!project)
        return project;
      std::filesystem::path videos = *project / "assets" / "videos";
      // A failure to create the folder is not reported here; the fetch is the next to use it and
      // has errors of its own.
      std::error_code ignored;
      std::filesystem::create_directories(videos, ignored);
      return videos;
    });
    if (!folder)
      co_return std::unexpected(std::move(folder.error()));
    // The fresh id gives every fetch a file of its own, so a new video does not replace the file
    // of an earlier revision.
    const std::filesystem::path destination =
        *folder / (scene_.scene_id + "-" + Uuid::new_v4().to_string() + ".mp4");
    if (auto fetched = co_await fetch_backend_video(backend_, ticket_, destination, calls_);
        !fetched)
      co_return std::unexpected(std::move(fetched.error()));
    AssetRevision revision{Uuid::new_v4().to_string(), destination.string(),
                           now_rfc3339(*environment.clock), scene_.aspect_ratio, scene_.prompt};
    // Set before the change is built, so that one locked update takes the revision and the ready
    // task together. The file is already in place by then, and the announcement waits until the
    // update has succeeded.
    task_.state = video_task_state::ready;
    const ProjectChange change = ApplyVideoResult{scene_.scene_id, revision, scene_.prompt, task_};
    auto stored = co_await async::run_blocking(
        [&] { return update_project_locked(project_id, change, environment); });
    if (!stored)
      co_return std::unexpected(std::move(stored.error()));
    import_project_media(environment, destination, project_id);
    announce_video_ready(app_, project_id, scene_.scene_id);
    co_return revision;
  }

  const ResolvedProvider& provider_;
  const async::StopToken& stop_;
  const VideoBackend& backend_;
  const VideoTicket& ticket_;
  VideoTask& task_;
  shell::AppHandle& app_;
  const VideoWaitScene& scene_;
  const VideoWaitContext& context_;
  VideoCallContext calls_;
};

} // namespace

std::uint64_t video_poll_pause_seconds(std::uint64_t interval_seconds, std::uint32_t pauses) {
  // The integer division makes the steps: 9 pauses give 1, 10 give 2, 45 would give 5 and are held
  // at 4.
  const std::uint64_t multiplier = std::min<std::uint64_t>(pauses / 10 + 1, 4);
  // Compares by division so that a huge interval cannot overflow the product. An interval of 50 at
  // multiplier 3 exceeds 120 / 3 = 40 and gives 120; at multiplier 2 it gives 100.
  if (interval_seconds > kLongestVideoPauseSeconds / multiplier)
    return kLongestVideoPauseSeconds;
  return interval_seconds * multiplier;
}

std::uint64_t video_poll_interval_seconds(const ProviderProfile& profile) {
  if (!profile.video_config || !profile.video_config->poll_interval_seconds)
    return kDefaultVideoPollSeconds;
  return std::max<std::uint64_t>(*profile.video_config->poll_interval_seconds, 1);
}

asio::awaitable<Result<AssetRevision>>
wait_video_task(const ResolvedProvider& provider, const async::StopToken& stop,
                const VideoBackend& backend, const VideoTicket& ticket, VideoTask& task,
                shell::AppHandle& app, const VideoWaitScene& scene,
                const VideoWaitContext& context) {
  VideoWait wait(provider, stop, backend, ticket, task, app, scene, context);
  co_return co_await wait.run();
}

} // namespace kavro::ai

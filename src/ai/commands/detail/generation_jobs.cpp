/*
 * Runs a generation as a separate task that can be cancelled by its job id. run_generation_job
 * spawns the task held back, enters its handle in the registry, releases it and then waits for the
 * end, turning an abort or a failure into the cancel text. cancel_ai_job works on the same
 * registry from another command: it takes the handle out and aborts the task, which ends the wait
 * in run_generation_job.
 */
#include "ai/commands/detail/generation_jobs.hpp"

#include "ai/render/ffmpeg_job.hpp"
#include "ai/studio/project_store.hpp"
#include "core/async/notify.hpp"
#include "core/async/runtime.hpp"

#include <algorithm>
#include <memory>

namespace kavro::ai {

namespace {

// Holds a generation back until its job is registered: a cancel that arrives once the provider
// has seen the request must find the job.
boost::asio::awaitable<Result<AssetRevision>>
after_registration(std::shared_ptr<async::Notify> registered,
                   boost::asio::awaitable<Result<AssetRevision>> generation) {
  co_await registered->notified();
  co_return co_await std::move(generation);
}

} // namespace

boost::asio::awaitable<Result<AssetRevision>>
run_generation_job(std::string job_id, GenerationKind kind,
                   boost::asio::awaitable<Result<AssetRevision>> generation,
                   std::function<void(std::string_view)> log, AiJobRegistry& registry,
                   shell::JobRegistration registration) {
  auto& runtime = async::Runtime::of(co_await boost::asio::this_coro::executor);
  auto registered = std::make_shared<async::Notify>();
  GenerationTask task =
      async::spawn(runtime, after_registration(registered, std::move(generation)));
  auto token = registry.insert(job_id, task);
  // Reported before the result of the insert is looked at, so a refused job also releases whatever
  // waits on the registration.
  registration.done();
  if (!token) {
    // The task still waits on registered, which nobody notifies on this path.
    task.abort();
    co_return std::unexpected(std::move(token.error()));
  }
  registered->notify_one();
  auto ended = co_await task.join();
  const std::string_view cancelled =
      kind == GenerationKind::image ? kImageJobCancelled : kSpeechJobCancelled;
  // No removal here: cancel_ai_job takes the entry out before it aborts the task.
  if (task.status() == async::TaskStatus::aborted)
    co_return fail(cancelled);
  if (task.status() == async::TaskStatus::failed) {
    // Nobody can abort a task that has ended, so its entry only blocks reuse of the id.
    (void)registry.remove_own(job_id, *token);
    if (log) {
      std::string line =
          std::string(kind == GenerationKind::image ? "AI image job " : "AI speech job ") + job_id +
          " ended abnormally: " + (ended ? "no result" : ended.error().message);
      // One log line, whatever the cause's text holds.
      std::ranges::replace(line, '\n', ' ');
      std::ranges::replace(line, '\r', ' ');
      log(line);
    }
    co_return fail(cancelled);
  }
  (void)registry.remove(job_id);
  if (!ended)
    co_return fail(cancelled);
  co_return std::move(*ended);
}

Result<bool> cancel_ai_job(std::string_view job_id, AiJobTables& jobs) {
  if (!is_uuid_text(job_id))
    return fail(kInvalidJobId);
  if (jobs.video.cancel(job_id))
    return true;
  if (jobs.async_media.cancel(job_id))
    return true;
  auto removed = jobs.generations.remove(job_id);
  if (!removed)
    return std::unexpected(std::move(removed.error()));
  // Asked even when a generation was found, so one id can stop both; its answer counts only if
  // there was no generation to abort.
  const bool render_stopped = cancel_render_job(jobs.render, job_id);
  if (*removed) {
    (*removed)->abort();
    return true;
  }
  return render_stopped;
}

} // namespace kavro::ai

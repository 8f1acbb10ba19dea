#include "ai/commands/detail/generation_jobs.hpp"

#include "ai/render/ffmpeg_job.hpp"
#include "ai/studio/project_store.hpp"
#include "core/async/notify.hpp"
#include "core/async/runtime.hpp"

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace kavro::ai {

AiJobRegistry& AiJobRegistry::process() {
  static AiJobRegistry registry;
  return registry;
}

Result<std::uint64_t> AiJobRegistry::insert(const std::string& job_id, GenerationTask task) {
  auto jobs = jobs_.lock();
  if (!jobs)
    return fail(kAiJobsUnavailable);
  const std::uint64_t token = (*jobs)->next_token++;
  (*jobs)->entries.insert_or_assign(job_id, Entry{token, std::move(task)});
  return token;
}

Result<std::optional<GenerationTask>> AiJobRegistry::remove(std::string_view job_id) {
  auto jobs = jobs_.lock();
  if (!jobs)
    return fail(kAiJobsUnavailable);
  const auto found = (*jobs)->entries.find(job_id);
  if (found == (*jobs)->entries.end())
    return std::optional<GenerationTask>();
  GenerationTask task = std::move(found->second.task);
  (*jobs)->entries.erase(found);
  return std::optional<GenerationTask>(std::move(task));
}

Status AiJobRegistry::remove_own(std::string_view job_id, std::uint64_t token) {
  auto jobs = jobs_.lock();
  if (!jobs)
    return fail(kAiJobsUnavailable);
  const auto found = (*jobs)->entries.find(job_id);
  if (found != (*jobs)->entries.end() && found->second.token == token)
    (*jobs)->entries.erase(found);
  return {};
}

std::size_t AiJobRegistry::size() {
  auto jobs = jobs_.lock();
  return jobs ? (*jobs)->entries.size() : 0;
}

void AiJobRegistry::poison_for_test() {
  try {
    auto jobs = jobs_.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
}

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
                   std::function<void(std::string_view)> log, AiJobRegistry& registry) {
  auto& runtime = async::Runtime::of(co_await boost::asio::this_coro::executor);
  auto registered = std::make_shared<async::Notify>();
  GenerationTask task =
      async::spawn(runtime, after_registration(registered, std::move(generation)));
  auto token = registry.insert(job_id, task);
  if (!token) {
    task.abort();
    co_return std::unexpected(std::move(token.error()));
  }
  registered->notify_one();
  auto ended = co_await task.join();
  const std::string_view cancelled =
      kind == GenerationKind::image ? kImageJobCancelled : kSpeechJobCancelled;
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

Result<bool> cancel_ai_job(std::string_view job_id, AiJobTables& jobs, AiJobRegistry& registry) {
  if (!is_uuid_text(job_id))
    return fail(kInvalidJobId);
  if (jobs.video.cancel(job_id))
    return true;
  if (jobs.async_media.cancel(job_id))
    return true;
  auto removed = registry.remove(job_id);
  if (!removed)
    return std::unexpected(std::move(removed.error()));
  const bool render_stopped = cancel_render_job(job_id);
  if (*removed) {
    (*removed)->abort();
    return true;
  }
  return render_stopped;
}

} // namespace kavro::ai

/*
 * Runs one paid media job at a provider whose work must be polled, and lets the record on disk
 * decide between a new submission, a resume, a stored result and a refusal. run_async_image_task
 * takes the record's lock, registers the job, reads the earlier record and then drives an
 * AsyncImageRun through submit and follow, or through follow alone on a resume. The record goes
 * from submitting to processing and then to ready, failed or cancelled. It must be read under the
 * lock and saved as submitting before the create call, since the next job judges only by what it
 * finds there.
 */
#include "ai/media/detail/async_image_task.hpp"

#include "ai/media/async_image_registry.hpp"
#include "ai/media/detail/image_task.hpp"
#include "core/async/select.hpp"
#include "core/fs/atomic_save.hpp"
#include "core/fs/file_reading.hpp"
#include "core/fs/snapshot_writer.hpp"
#include "core/json/writer.hpp"
#include "core/uuid.hpp"
#include "shell/path_components.hpp"

#include <cerrno>
#include <optional>
#include <sys/stat.h>
#include <variant>

namespace kavro::ai {
namespace {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;
using std::chrono::milliseconds;

// The record of an earlier job, or none. Only a path that is not there (or whose folder is not)
// means no earlier job: a record that exists but cannot be looked at must never be overwritten,
// since it may be an unconfirmed paid submission.
Result<std::optional<ImageTask>> earlier_image_task(const stdfs::path& record) {
  struct stat status {};
  if (::stat(record.c_str(), &status) != 0) {
    // errno has to be read before another call can change it. Errors other than these two, such as
    // EACCES, fall through to unreadable.
    if (errno == ENOENT || errno == ENOTDIR)
      return std::optional<ImageTask>();
    return fail(kImageTaskUnreadable);
  }
  // A record that disappears between the stat and this read fails as unreadable; it does not count
  // as "no earlier job".
  const auto text = fs::read_whole_file(record, {.follow_links = true, .regular_only = true});
  if (!text)
    return fail(kImageTaskUnreadable);
  auto task = read_image_task(*text);
  if (!task)
    return fail(kImageTaskCorrupt);
  return std::optional<ImageTask>(std::move(*task));
}

// The name comes from the job id in the record, not from the scene, so a later job can work out
// the same path again: id "abc" gives "abc-result.image".
stdfs::path result_file(const stdfs::path& jobs_folder, const std::string& record_job_id) {
  return jobs_folder / (record_job_id + "-result.image");
}

// A READY record of the same input: its own result file, with no request sent.
Result<std::string> stored_result(const ImageTask& record, const stdfs::path& jobs_folder) {
  // The id was read from disk and becomes part of a file name, so it must parse as a UUID before
  // result_file joins it to the folder.
  if (!Uuid::parse(record.job_id))
    return fail(kImageTaskIdentityInvalid);
  const stdfs::path expected = result_file(jobs_folder, record.job_id);
  // The recorded path is only compared; the read below opens the path computed here. A record
  // written under a different jobs folder path therefore fails instead of being followed there.
  if (!record.asset_path || *record.asset_path != shell::path_text(expected))
    return fail(kImageTaskResultPathInvalid);
  auto bytes = fs::read_whole_file(expected, {.follow_links = true, .regular_only = true});
  if (!bytes)
    return fail(kImageTaskResultUnreadable);
  return std::move(*bytes);
}

// A generated image on its way to its result file; shared, so the writer takes no copy.
struct ImageFile {
  stdfs::path file;
  std::shared_ptr<std::string> bytes;
};

// What an earlier record means for this job.
enum class Earlier { none, resume, hand_back };

// Only processing and ready depend on the input: with an equal input they resume or hand back,
// with another one they refuse. For example, a processing record for prompt "a" resumes a job with
// prompt "a" but refuses one with prompt "b", all else being equal. Submitting and cancelled
// refuse whatever the input is.
Result<Earlier> decide_on_earlier(const std::optional<ImageTask>& earlier,
                                  const std::string& input) {
  if (!earlier)
    return Earlier::none;
  const bool same = earlier->input == input;
  const std::string& state = earlier->state;
  // This state on disk means that a create call may have gone out without its answer being
  // recorded, so even the same input must not send another.
  if (state == image_task_state::submitting)
    return fail(kEarlierSubmitUnconfirmed);
  if (state == image_task_state::processing)
    return same ? Result<Earlier>(Earlier::resume) : fail(kEarlierTaskUnfinished);
  if (state == image_task_state::ready)
    return same ? Result<Earlier>(Earlier::hand_back) : fail(kEarlierResultUnsaved);
  if (state == image_task_state::cancelled)
    return fail(kEarlierTaskCancelled);
  // A failed record ends here: the provider's task is over, so a new submission may replace the
  // record.
  return Earlier::none;
}

// One run over one record. It borrows the job, the timing, the time source and the operations by
// reference, so all of them must outlive it; the stop token, the folder and the record writer are
// its own.
class AsyncImageRun {
public:
  AsyncImageRun(const AsyncImageJob& job, const AsyncImageTiming& timing,
                const async::JobGuard& guard, AsyncTaskOperations& operations,
                stdfs::path jobs_folder, fs::SnapshotWriter<ImageTask> record_writer)
      : job_(job), timing_(timing), time_(*timing.time), stop_(guard.stop_token()),
        operations_(operations), jobs_folder_(std::move(jobs_folder)),
        record_writer_(std::move(record_writer)), result_writer_([](const ImageFile& image) {
          return fs::save_file_atomically(image.file, *image.bytes);
        }) {}

  // Steps 11 and 12: the SUBMITTING record, then the create call.
  asio::awaitable<Result<ImageTask>> submit(const std::string& input,
                                            const GenericVideoConfig& mapping) {
    // This comes before the first save, so a mapping or ratio error does not leave a submitting
    // record that would block the next attempt.
    if (auto prepared = co_await operations_.prepare_create(); !prepared)
      co_return std::unexpected(prepared.error());
    ImageTask record{.job_id = job_.job_id,
                     .input = input,
                     .state = std::string(image_task_state::submitting),
                     .ticket = std::nullopt,
                     .config = mapping,
                     .asset_path = std::nullopt};
    // The record must be saved before the request is sent. If the process ends during the call,
    // the next job finds submitting and refuses to pay again; if this save fails, nothing is sent.
    if (auto saved = co_await record_writer_.save(record); !saved)
      co_return std::unexpected(saved.error());
    auto ticket = co_await operations_.send_create();
    if (!ticket) {
      // An error text such as "HTTP 400" turns the record to failed, which decide_on_earlier lets
      // a new job replace. An error without that text leaves submitting in place, and later jobs
      // are refused.
      if (ticket.error().message.find("HTTP ") != std::string::npos) {
        record.state = std::string(image_task_state::failed);
        if (auto saved = co_await record_writer_.save(record); !saved)
          co_return std::unexpected(saved.error());
      }
      co_return std::unexpected(ticket.error());
    }
    // Ticket and state are saved together, because a later job can resume a processing record only
    // through its ticket.
    record.ticket = std::move(*ticket);
    record.state = std::string(image_task_state::processing);
    if (auto saved = co_await record_writer_.save(record); !saved)
      co_return std::unexpected(saved.error());
    co_return record;
  }

  // Steps 13 to 17 with the active record.
  asio::awaitable<Result<std::string>> follow(ImageTask record) {
    // A resumed record comes from disk and may lack its ticket. Without one there is nothing to
    // poll, and submitting again could pay twice.
    if (!record.ticket)
      co_return fail(kImageTaskTicketMissing);
    // This is a copy because record is moved into cancel while the ticket is still passed by
    // reference.
    const VideoTicket ticket = *record.ticket;
    // Both limits come from the record's saved mapping. A poll interval of 5 with a mapping_second
    // of 1000 ms gives 5000 ms; without one, the default from the timing applies.
    const milliseconds interval = record.config.poll_interval_seconds
                                      ? seconds_of_mapping(*record.config.poll_interval_seconds)
                                      : timing_.default_poll_interval;
    // The limit counts from this call, not from the first submission, so a resumed task gets its
    // full time again.
    const auto deadline = time_.now() + (record.config.timeout_seconds
                                             ? seconds_of_mapping(*record.config.timeout_seconds)
                                             : timing_.default_time_limit);
    for (;;) {
      // The deadline is tested before the stop, so when both have come the job ends as still
      // generating and sends no cancel. The record stays processing, and a job with the same input
      // can resume it.
      if (time_.now() >= deadline)
        co_return fail(kImageStillGenerating);
      if (stop_.stop_requested())
        co_return co_await cancel(std::move(record), ticket);
      // The index follows the argument order: 0 is the poll's answer, 1 the stop, 2 the deadline.
      // A stop goes back to the top of the loop, which leads to cancel.
      auto polled =
          co_await async::select(operations_.poll(ticket), stop_, time_.sleep_until(deadline));
      if (polled.index() == 1)
        continue;
      if (polled.index() == 2)
        co_return fail(kImageStillGenerating);
      // A failed poll ends this job but leaves the record processing, so the paid task can still
      // be followed later.
      auto& progress = std::get<0>(polled);
      if (!progress)
        co_return std::unexpected(progress.error());
      if (*progress == AsyncTaskProgress::failed) {
        record.state = std::string(image_task_state::failed);
        if (auto saved = co_await record_writer_.save(record); !saved)
          co_return std::unexpected(saved.error());
        co_return fail(kImageTaskFailed);
      }
      if (*progress == AsyncTaskProgress::succeeded) {
        // The fetch races the same stop and deadline as the poll. If either wins, the image is not
        // stored; after a deadline or a fetch error the record is still processing, so a resume
        // polls and fetches again.
        auto fetched = co_await async::select(operations_.fetch(ticket, job_.kind), stop_,
                                              time_.sleep_until(deadline));
        if (fetched.index() == 1)
          continue;
        if (fetched.index() == 2)
          co_return fail(kImageStillGenerating);
        auto& bytes = std::get<0>(fetched);
        if (!bytes)
          co_return std::unexpected(bytes.error());
        co_return co_await store(std::move(record), std::move(*bytes));
      }
      // The provider is asked once per interval; a stop ends the pause at once.
      const auto next_poll = time_.now() + interval;
      // An interval of zero skips the pause. The result of the select is dropped because the top
      // of the loop checks both stop and deadline; a pause may overrun the deadline, and that
      // check then ends the job.
      if (time_.now() < next_poll)
        static_cast<void>(co_await async::select(time_.sleep_until(next_poll), stop_));
    }
  }

private:
  // Converts a count from the mapping into time: 240 gives 240000 ms with a unit of 1000 ms, and
  // 240 ms with a unit of 1 ms.
  milliseconds seconds_of_mapping(std::uint64_t count) const {
    return milliseconds(timing_.mapping_second.count() * static_cast<std::int64_t>(count));
  }

  // The image first, then the READY record that points at it.
  asio::awaitable<Result<std::string>> store(ImageTask record, std::string bytes) {
    // The file is named after the record's job id, not that of the current job. On a resume the
    // two can differ, and stored_result later looks under the record's id.
    const ImageFile image{result_file(jobs_folder_, record.job_id),
                          std::make_shared<std::string>(std::move(bytes))};
    // If this save fails, the record still says processing, so a later job can fetch the image
    // again without a new submission.
    if (auto saved = co_await result_writer_.save(image); !saved)
      co_return std::unexpected(saved.error());
    record.asset_path = shell::path_text(image.file);
    record.state = std::string(image_task_state::ready);
    if (auto saved = co_await record_writer_.save(record); !saved)
      co_return std::unexpected(saved.error());
    // The string may be moved out only now: the writer shares it, so its save has to be finished
    // first.
    co_return std::move(*image.bytes);
  }

  // Ends in a failure text on every path, since a stopped job has no media to return. The record
  // becomes cancelled whether or not the provider agreed, which makes decide_on_earlier refuse
  // later jobs for it.
  asio::awaitable<Result<std::string>> cancel(ImageTask record, const VideoTicket& ticket) {
    auto answered =
        co_await async::timeout(timing_.provider_cancel_limit, operations_.cancel(ticket));
    // The three tests mean: answered within the limit, answered without an error, and confirmed. A
    // timeout, an error and a plain false all count as unconfirmed.
    const bool requested = answered && *answered && **answered;
    record.state = std::string(image_task_state::cancelled);
    if (auto saved = co_await record_writer_.save(record); !saved)
      co_return std::unexpected(saved.error());
    co_return fail(requested ? kAsyncCancelRequested : kAsyncCancelUnconfirmed);
  }

  const AsyncImageJob& job_;
  const AsyncImageTiming& timing_;
  const async::TimeSource& time_;
  const async::StopToken stop_;
  AsyncTaskOperations& operations_;
  stdfs::path jobs_folder_;
  // The record and the image are written off the runtime's threads: the record by its file's one
  // writer, which every job of the record shares; the image, whose file is this job's own, by a
  // writer of its own.
  fs::SnapshotWriter<ImageTask> record_writer_;
  fs::SnapshotWriter<ImageFile> result_writer_;
};

} // namespace

// decide_on_earlier compares this text with the saved one by plain equality, so the order and the
// spacing must stay stable. Changing either would make existing records look like other inputs and
// refuse their resume. Model "m", prompt "a cat" and ratio "16:9" give ["m","a cat","16:9",
// followed directly by the mapping and the closing bracket.
std::string async_image_input(const ProviderProfile& connection, std::string_view prompt,
                              std::string_view aspect_ratio) {
  std::string input = "[";
  if (connection.image_model)
    json::append_string(input, *connection.image_model);
  else
    input += "null";
  input += ",";
  json::append_string(input, prompt);
  input += ",";
  json::append_string(input, aspect_ratio);
  input += ",";
  if (connection.video_config)
    write_generic_video_config_compact(*connection.video_config, input);
  input += "]";
  return input;
}

asio::awaitable<Result<std::string>> run_async_image_task(AsyncImageJob job, AiJobTables& jobs,
                                                          AsyncTaskBackend backend,
                                                          AsyncImageTiming timing) {
  if (!job.connection.video_config)
    co_return fail(kAsyncMappingMissing);
  const GenericVideoConfig mapping = *job.connection.video_config;
  // A bad mapping is refused before the lock is requested, so it neither waits for another job nor
  // touches the record.
  if (auto valid = backend.validate_config(mapping); !valid)
    co_return std::unexpected(valid.error());
  const std::string input = async_image_input(job.connection, job.prompt, job.aspect_ratio);

  const stdfs::path jobs_folder = job.project_folder / kImageTasksFolder;
  const auto record_path = image_task_file(job.project_folder, job.scene_id, job.connection.id);
  // A scene or connection id that would leave the jobs folder names no record.
  if (!record_path)
    co_return fail(kImageTaskInputInvalid);

  auto lock = lock_image_task(jobs.image_tasks, shell::path_text(*record_path));
  if (!lock)
    co_return std::unexpected(lock.error());
  // Declaration order matters: the guard below is destroyed before held, and held before lock, so
  // the registration ends while the record is still locked.
  const auto held = co_await (*lock)->lock();
  auto guard = register_async_image_job(jobs.async_media, job.job_id);
  if (!guard)
    co_return std::unexpected(guard.error());

  // This must stay under the lock; otherwise two jobs could both see no record and both submit.
  auto earlier = earlier_image_task(*record_path);
  if (!earlier)
    co_return std::unexpected(earlier.error());
  auto decision = decide_on_earlier(*earlier, input);
  if (!decision)
    co_return std::unexpected(decision.error());
  // A stored result needs neither a model nor an adapter, so it is returned before both are
  // checked.
  if (*decision == Earlier::hand_back)
    co_return stored_result(**earlier, jobs_folder);

  // A resume needs the model as well, because the adapter that polls is built from it.
  if (!job.connection.image_model)
    co_return fail(kImageModelMissing);
  auto operations = backend.build(job, mapping);
  if (!operations)
    co_return std::unexpected(operations.error());

  auto record_writer = image_task_writer(jobs.image_tasks, *record_path);
  if (!record_writer)
    co_return std::unexpected(record_writer.error());
  // The run refers to locals of this coroutine, whose frame stays alive until the awaited calls
  // below are done.
  AsyncImageRun run(job, timing, *guard, *operations, jobs_folder, std::move(*record_writer));
  // Resuming skips submit, so no create call is sent for a task that already has a ticket.
  if (*decision == Earlier::resume)
    co_return co_await run.follow(std::move(**earlier));
  auto submitted = co_await run.submit(input, mapping);
  if (!submitted)
    co_return std::unexpected(submitted.error());
  co_return co_await run.follow(std::move(*submitted));
}

} // namespace kavro::ai

namespace kavro::ai {

// project_id is only a view, so its text must live until this coroutine starts running; it is
// copied into the path before the first suspension. A project_folder already set in the job is
// overwritten.
boost::asio::awaitable<Result<std::string>>
start_async_image_task(AsyncImageJob job, std::string_view project_id, AiJobTables& jobs,
                       AsyncTaskBackend backend, ProjectsRoot projects_root,
                       AsyncImageTiming timing) {
  auto root = projects_root();
  if (!root)
    co_return std::unexpected(root.error());
  job.project_folder = *root / std::string(project_id);
  co_return co_await run_async_image_task(std::move(job), jobs, std::move(backend), timing);
}

} // namespace kavro::ai

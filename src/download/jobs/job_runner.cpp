/*
 * Carries one job from its wait for a slot to its final file name. `run_download_job` races
 * `download_job_media` against the job's stop, records a failure, and then has `finish_job_run`
 * clean up and release the task; the clean-up reads the recorded state, so that order must stay.
 * In between, the work runs on a copy of the job, while changes go back to the shared state by id,
 * under its lock. The direct way and the merge way both leave their result in one part file, which
 * `complete_download_job` places.
 */
#include "download/jobs/job_runner.hpp"

#include "core/async/runtime.hpp"
#include "core/async/select.hpp"
#include "core/async/time.hpp"
#include "core/clock.hpp"
#include "core/fs/file_reading.hpp"
#include "core/fs/open_file.hpp"
#include "core/text/decimal.hpp"
#include "core/text/utf8.hpp"
#include "core/uuid.hpp"
#include "download/state/part_files.hpp"

#include <algorithm>
#include <array>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace kavro::download {
namespace {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;

constexpr std::size_t kSignatureBytes = 32;

// Given back on every way out of the download, the drop by a stop included.
class SlotHold {
public:
  // Takes over a slot that `try_take_download_slot` has already counted; it does not count one
  // itself, so build it only after that call gave true.
  explicit SlotHold(DownloadStateStore& store) : store_(&store) {}
  // A copy would give the same slot back twice and let too many downloads run.
  SlotHold(const SlotHold&) = delete;
  SlotHold& operator=(const SlotHold&) = delete;
  ~SlotHold() { store_->release_download_slot(); }

private:
  DownloadStateStore* store_;
};

// True means the slot is counted for the caller, false means all are in use and the caller should
// wait, and an error ends the wait for good. The test and the count happen under one lock, so two
// tasks cannot both take the last slot.
Result<bool> try_take_download_slot(DownloadStateStore& store, const async::JobGuard& task) {
  return store.with([&](DownloadState& state) -> Result<bool> {
    if (!state.running_jobs->contains(task.id()))
      return fail(kJobMissing);
    if (task.cancelled())
      return fail(kTaskStopped);
    // Read afresh on each try, so a changed setting reaches jobs that already wait. If it drops
    // from 2 to 1 while two downloads run, both go on, and a waiting job gets in only when the
    // count is back to 0.
    const std::uint64_t limit =
        std::min(state.snapshot->settings.maxConcurrency, kMaxDownloadSlots);
    if (state.active_downloads >= limit)
      return false;
    ++state.active_downloads;
    return true;
  });
}

// Copies the job under the lock, so the run can read its link and path across waits without
// holding the lock. The copy does not follow later changes; code that needs the current state must
// look the job up again.
Result<Job> snapshot_job(DownloadStateStore& store, const std::string& id) {
  return store.with([&](DownloadState& state) -> Result<Job> {
    const Job* job = find_job(*state.snapshot, id);
    if (job == nullptr || !state.running_jobs->contains(id))
      return fail(kJobMissing);
    return *job;
  });
}

// A pause or cancel that landed after the slot gate stays: the run ends as stopped.
Status mark_job_downloading(DownloadState& state, std::string_view id) {
  Job* job = find_job(*state.snapshot, id);
  if (job == nullptr)
    return {};
  if (job->state == job_state::kPaused || job->state == job_state::kCancelled)
    return fail(kTaskStopped);
  job->state = std::string(job_state::kDownloading);
  // A retried job must not go on showing the error of its earlier run.
  job->error.reset();
  store_download_state(state);
  return {};
}

// A stop also ends the run with an error, but a paused or cancelled job keeps that state and gets
// no message; just its speed is set to zero.
Status record_job_error(DownloadState& state, std::string_view id, const std::string& message) {
  return change_stored_job(state, id, [&](Job& job) {
    if (job.state != job_state::kPaused && job.state != job_state::kCancelled) {
      job.state = std::string(job_state::kFailed);
      job.error = message;
    }
    job.speed = 0;
  });
}

// The part files of a run that cannot be resumed, removed only from a checked save folder and
// under names made from a real id. Blocks.
void remove_unresumable_part_files(const Job& job, const shell::PathPolicySettings& policy) {
  // The id becomes part of the file names to delete, so anything but a UUID removes nothing. The
  // later checks also return quietly and leave the files.
  if (!Uuid::parse(job.id))
    return;
  const stdfs::path folder = stdfs::path(job.path).parent_path();
  if (folder.empty() || !text::is_valid_utf8(folder.string()))
    return;
  if (check_download_folder(folder.string(), policy))
    remove_part_files(folder, job.id);
}

// The run's end. The task leaves the running-job table in the same change that records its end,
// and only once the part files it must not leave are gone: a retry that its leaving lets in
// opens a part file of the same name, which nothing of this run touches any more.
Status finish_job_run(DownloadState& state, async::JobGuard task, RequestHeaderRegistry& registry) {
  // Reads the job as it is now, not the run's copy, because a pause or cancel may have changed it
  // since. When the record is gone, only the task's entry is released.
  if (const Job* job = find_job(*state.snapshot, task.id())) {
    if (job->source) {
      registry.remove(job->source->url);
      if (job->source->audioUrl)
        registry.remove(*job->source->audioUrl);
    }
    // A cancelled job loses its part files in any case, a failed one only when it cannot be
    // resumed. A paused job, or a failed one that can resume, keeps them for the next run.
    if (job->state == job_state::kCancelled ||
        (job->state == job_state::kFailed && !job->resumeSupported))
      remove_unresumable_part_files(*job, *state.file.policy);
    store_download_state(state);
  }
  { const async::JobGuard ended = std::move(task); }
  return {};
}

// The finished download that the last step places.
struct FinishedDownload {
  stdfs::path part;
  stdfs::path destination;
  // Comes from the job's `overwriteOriginal` and is handed to the placement as it stands.
  std::optional<std::string> overwrite_stamp;
  std::string completed_at;
};

// The job's last step, one change under the state lock: the placement, the COMPLETED mark and
// the hand-over to the library. A pause or cancel that came first left the stop requested, and
// the file stays where it is; one that comes later waits for the lock and finds the job done.
// The data was flushed before, so the lock waits only for a rename and its folder's sync; the
// library's queue takes only its own lock and never waits.
Status complete_download_job(DownloadState& state, const async::JobGuard& task,
                             const FinishedDownload& finished, const ImportQueue& import) {
  if (task.cancelled())
    return fail(kTaskStopped);
  // On an error the job is not marked here; the caller returns it and `run_download_job` records
  // the failure.
  if (auto placed =
          finalize_download_file(finished.part, finished.destination, finished.overwrite_stamp);
      !placed)
    return placed;
  // The result is dropped because the file already has its final name, so the run counts as done
  // whatever the marking returns.
  static_cast<void>(change_stored_job(state, task.id(), [&finished](Job& job) {
    job.state = std::string(job_state::kCompleted);
    job.phase.reset();
    job.speed = 0;
    job.completedAt = finished.completed_at;
  }));
  if (import)
    import(finished.destination, std::string(kImportSource));
  return {};
}

// A change of the state that ends once the changed state is on disk.
template <class Change>
asio::awaitable<Status> save_change(DownloadStateStore& store, Change change) {
  // `change` is a by-value parameter, so it lives in this coroutine's frame while the update is
  // awaited. What the callers capture by reference stays alive because they await the call in the
  // same expression.
  co_return co_await store.update([&change](DownloadState& state) { return change(state); });
}

http::Headers headers_of(const HeaderMap& map) {
  http::Headers headers;
  for (const auto& [name, value] : map)
    headers.push_back({name, value});
  return headers;
}

// Gives the text after the last dot: "clip.final.mp4" gives "mp4", "clip." an empty text, and a
// name without a dot nothing. The view points into `file_name`, which must outlive it.
std::optional<std::string_view> extension_of(const std::string& file_name) {
  const auto dot = file_name.rfind('.');
  if (dot == std::string::npos)
    return std::nullopt;
  return std::string_view(file_name).substr(dot + 1);
}

// The resume offset. A missing file, a symbolic link or anything else that is not a regular file
// counts as 0, which makes the run start from the beginning.
std::uint64_t part_file_length(const stdfs::path& part) {
  struct stat info {};
  if (::lstat(part.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
    return 0;
  return static_cast<std::uint64_t>(info.st_size);
}

Result<std::string> read_first_bytes(const stdfs::path& part) {
  const fs::UniqueFd fd = fs::open_file(part, O_RDONLY | O_NOFOLLOW);
  if (fd.get() < 0)
    return fail(kCannotVerifyMedia);
  std::string bytes(kSignatureBytes, '\0');
  const auto read = fs::read_some(fd.get(), bytes);
  if (!read)
    return fail(kCannotVerifyMedia);
  // A file shorter than the buffer yields just the bytes it has, not the zero padding.
  bytes.resize(*read);
  return bytes;
}

// Best effort: a file that is missing or cannot be removed does not change the run's outcome.
void remove_file(const stdfs::path& path) {
  std::error_code ignored;
  stdfs::remove(path, ignored);
}

// The part file's length decides between a fresh and a resumed run. The answer's headers are
// checked and saved before the file is opened for writing, so a refused answer leaves the earlier
// bytes untouched.
asio::awaitable<Status> download_direct(const std::string& id, const Job& job,
                                        const async::StopToken& stop, const stdfs::path& part,
                                        const MediaContext& context,
                                        const RunnerSettings& settings) {
  DownloadStateStore& store = context.store;
  const std::uint64_t offset =
      co_await async::run_blocking([&part] { return part_file_length(part); });
  // The ETag wins over the modification date. With bytes on disk but neither value, nothing could
  // show that the rest belongs to the same resource, so the run ends before any request is sent.
  const std::optional<std::string> stored = job.etag ? job.etag : job.modified;
  if (offset > 0 && !stored)
    co_return fail(kNoResumeValidator);
  // A refused media engine would fail the probe after the whole download.
  const MediaInspector& inspect = settings.probe.inspect;
  const auto runtime = co_await async::run_blocking([&inspect] { return inspect(); });
  if (auto usable = check_media_runtime(runtime); !usable)
    co_return usable;

  MediaRequest request;
  request.url = job.url;
  // With 1000 bytes on disk this asks for "bytes=1000-", everything from the first missing byte.
  if (offset > 0)
    request.range = "bytes=" + std::to_string(offset) + "-";
  request.validator = stored;
  auto response =
      co_await send_media_request(std::move(request), context.request_headers, settings.network);
  if (!response)
    co_return fail(response.error());
  const auto header = [&](std::string_view name) {
    return read_header_text(response->headers, name);
  };
  const auto content_range = header("content-range");
  const auto etag = header("etag");
  const auto modified = header("last-modified");
  // Chosen in the same order as `stored`, so an ETag is compared with an ETag. If the server has
  // stopped sending one, the date stands in, does not match, and the resume is refused.
  const auto answered = etag ? etag : modified;
  // A fresh request may still be answered with 206. It is accepted only when the range covers the
  // whole file, such as "bytes 0-4999/5000"; the two equal words merely satisfy the validator
  // comparison, as there is no earlier answer to compare with.
  if (offset == 0 && response->status == 206) {
    if (auto ok = check_resume_response(0, 206, content_range, "initial", "initial"); !ok)
      co_return ok;
  } else if (offset > 0) {
    if (auto ok = check_resume_response(offset, response->status, content_range, stored, answered);
        !ok)
      co_return ok;
  }
  const std::string content_type = header("content-type").value_or("");
  if (content_type.find("text/html") != std::string::npos ||
      content_type.find("json") != std::string::npos)
    co_return fail(kPageNotVideo);
  auto total = expected_total_size(header("content-length"), offset);
  if (!total)
    co_return fail(total.error());
  // Two headers must agree on the full size: at offset 1000, a Content-Length of 4000 gives 5000,
  // and Content-Range must end in "/5000". A resumed answer that does not state its size is
  // refused.
  if (offset > 0) {
    const auto range_total = content_range_total(content_range);
    if (!range_total || !*total || *range_total != **total)
      co_return fail(kResumeSizeMismatch);
  }
  if (*total && **total > kDownloadSizeCap)
    co_return fail(kOverSizeCap);
  // Only the bytes still to come need room: 5000 in total with 1000 on disk needs 4000. An unknown
  // total asks for 0.
  const std::uint64_t needed = *total && **total > offset ? **total - offset : 0;
  const stdfs::path destination(job.path);
  if (auto space = co_await async::run_blocking(
          [&destination, needed] { return check_free_space(destination, needed); });
      !space)
    co_return space;
  const bool resumable = accepts_byte_ranges(header("accept-ranges")) && (etag || modified);
  const std::optional<std::uint64_t> expected = *total;
  // Saved before the first body byte is written, so a run interrupted midway leaves the validator
  // that the next run needs to resume.
  if (auto saved = co_await save_change(store,
                                        [&](DownloadState& state) {
                                          return change_stored_job(state, id, [&](Job& stored_job) {
                                            stored_job.etag = etag;
                                            stored_job.modified = modified;
                                            stored_job.total = expected;
                                            stored_job.resumeSupported = resumable;
                                          });
                                        });
      !saved)
    co_return saved;

  // A resumed run appends after the bytes it has; a fresh one empties whatever file is there.
  // O_NOFOLLOW makes the open fail on a symbolic link instead of writing to its target.
  const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | (offset > 0 ? O_APPEND : O_TRUNC);
  fs::UniqueFd fd =
      co_await async::run_blocking([&part, flags] { return fs::open_file(part, flags, 0644); });
  if (fd.get() < 0)
    co_return fail(kSaveLocationUnwritable);
  // The stream gets the bare descriptor; `fd` still owns it and must stay open until the sync
  // below is done.
  PartFileStream target{expected, fd.get(), stop, id, offset};
  auto streamed = co_await stream_body_to_part_file(std::move(target), std::move(*response), store,
                                                    settings.stream);
  if (!streamed)
    co_return fail(streamed.error());
  const int raw = fd.get();
  // `streamed` counts this run's bytes alone, so the offset is added to get the length of the
  // whole file.
  const std::uint64_t length = offset + *streamed;
  const Status synced = co_await async::run_blocking(
      [raw, length] { return sync_part_file(raw, length, kFlushFailed); });
  // The file is closed before the sync's result is looked at, and a failed close counts as a
  // failed write too.
  if (!fd.close())
    co_return fail(kFlushFailed);
  if (!synced)
    co_return synced;

  // Read back from the file rather than taken from the stream, since a resumed body starts in the
  // middle and does not hold the file's first bytes.
  auto first = co_await async::run_blocking([&part] { return read_first_bytes(part); });
  if (!first)
    co_return fail(first.error());
  if (!is_supported_video_signature(*first))
    co_return fail(kNotSupportedVideo);
  auto probe = co_await probe_downloaded_video(part, settings.probe);
  if (!probe) {
    // With the file gone the next run starts at offset 0; otherwise it would ask for bytes past
    // the end of a complete file that had failed its probe.
    co_await async::run_blocking([&part] { remove_file(part); });
    co_return fail(probe.error());
  }
  if (stop.stop_requested())
    co_return fail(kTaskStopped);
  const json::Value& info = *probe;
  if (auto saved = co_await save_change(store,
                                        [&](DownloadState& state) {
                                          return change_stored_job(state, id, [&](Job& stored_job) {
                                            stored_job.mediaInfo = info;
                                          });
                                        });
      !saved)
    co_return saved;
  co_return Status();
}

// Works with three files in the job's folder: the input and audio files are intermediates, and
// `part` receives the merged result.
asio::awaitable<Status> download_merged(const std::string& id, const Job& job,
                                        const async::StopToken& stop, const stdfs::path& part,
                                        const MediaContext& context,
                                        const RunnerSettings& settings) {
  const stdfs::path folder = part.parent_path();
  MergeJob merge{
      id, job, stop, folder / input_part_file_name(id), folder / audio_part_file_name(id), part};
  Status merged;
  if (settings.merge) {
    merged = co_await settings.merge(merge);
  } else {
    MergeSettings way{ListSettings{settings.network, settings.stream}, settings.probe,
                      settings.merge_limits};
    merged = co_await download_hls_and_merge(merge, context, std::move(way));
  }
  // The intermediates go whether the merge succeeded or not; one that was never created is simply
  // skipped.
  co_await async::run_blocking([&merge] {
    remove_file(merge.input_part);
    remove_file(merge.audio_part);
  });
  co_return merged;
}

asio::awaitable<Status> download_job_media(const async::JobGuard& task, const MediaContext& context,
                                           const RunnerSettings& settings) {
  const std::string& id = task.id();
  const async::StopToken stop = task.stop_token();
  DownloadStateStore& store = context.store;
  if (!Uuid::parse(id))
    co_return fail(kInvalidJobId);
  // A job without a slot waits for one to be given back (or for more to be allowed); a stop
  // ends the wait with the whole download.
  while (true) {
    // Taken before the try on purpose: a slot given back between a failed try and the wait still
    // wakes this task. In the other order that release would be missed and the job could wait on
    // beside a free slot.
    auto released = store.releases();
    auto taken = try_take_download_slot(store, task);
    if (!taken)
      co_return fail(taken.error());
    if (*taken)
      break;
    static_cast<void>(co_await released.changed());
  }
  // Must directly follow the loop, so that each return below gives the slot back.
  SlotHold slot(store);
  auto copy = snapshot_job(store, id);
  if (!copy)
    co_return fail(copy.error());
  const Job& job = *copy;
  // Headers are registered by URL for the requests to come. Returning halfway leaves nothing
  // behind, because `finish_job_run` removes both entries at the end of the run.
  if (job.source) {
    RequestHeaderRegistry& registry = context.request_headers;
    if (auto put = registry.insert(job.source->url, headers_of(job.source->headers)); !put)
      co_return put;
    if (job.source->audioUrl) {
      if (auto put = registry.insert(*job.source->audioUrl, headers_of(job.source->audioHeaders));
          !put)
        co_return put;
    }
  }
  const stdfs::path destination(job.path);
  // The extension is a view into a temporary string, which lives just until this condition has
  // been evaluated; do not keep the view in a variable.
  if (!is_merge_container_extension(extension_of(destination.filename().string())))
    co_return fail(kSaveTypeInvalid);
  const stdfs::path folder = destination.parent_path();
  if (folder.empty() || !text::is_valid_utf8(folder.string()))
    co_return fail(kSaveLocationInvalid);
  const shell::PathPolicySettings& policy = *store.file().policy;
  if (auto checked = co_await async::run_blocking(
          [&folder, &policy] { return check_download_folder(folder.string(), policy); });
      !checked)
    co_return fail(checked.error());
  // The part file sits beside its destination, so the last step can be a rename, which does not
  // work across file systems.
  const stdfs::path part = folder / part_file_name(id);
  if (auto marked = co_await save_change(
          store, [&](DownloadState& state) { return mark_job_downloading(state, id); });
      !marked)
    co_return marked;

  // A separate audio link or a stored source needs the merge way even when the job is not HLS.
  const bool merge_way = job.hls || job.audioUrl || job.source;
  Status done;
  if (merge_way)
    done = co_await download_merged(id, job, stop, part, context, settings);
  else
    done = co_await download_direct(id, job, stop, part, context, settings);
  if (done) {
    if (settings.before_last_step)
      settings.before_last_step();
    // `part` and `destination` are copied, and the time is taken before the wait for the state
    // lock, so it marks the end of the download work.
    const FinishedDownload finished{part, destination, job.overwriteOriginal, now_rfc3339()};
    const ImportQueue& import = settings.import;
    done = co_await store.update(
        [&](DownloadState& state) { return complete_download_job(state, task, finished, import); });
  }
  // A merged file that failed, or could not take its name, is not kept: a later run merges again.
  if (!done && merge_way)
    co_await async::run_blocking([&part] { remove_file(part); });
  co_return done;
}

} // namespace

// Compares exactly, so "MP4" is refused, as is a missing extension.
bool is_merge_container_extension(std::optional<std::string_view> extension) {
  return extension && (*extension == "webm" || *extension == "mp4" || *extension == "mov");
}

// Only the exact value "bytes" counts; "none" or a missing header means the job cannot be resumed.
bool accepts_byte_ranges(std::optional<std::string_view> accept_ranges) {
  return accept_ranges && *accept_ranges == "bytes";
}

// "bytes 1000-4999/5000" gives 5000. A missing header, one without a slash, or an unknown size
// written as "*" gives nothing.
std::optional<std::uint64_t> content_range_total(std::optional<std::string_view> content_range) {
  if (!content_range)
    return std::nullopt;
  const auto slash = content_range->rfind('/');
  if (slash == std::string_view::npos)
    return std::nullopt;
  return text::parse_decimal_u64(content_range->substr(slash + 1));
}

// The size of the whole file, not of this answer's body. A missing header is an empty value and
// not an error; an unreadable number, or one that would overflow once the offset is added, is an
// error.
Result<std::optional<std::uint64_t>>
expected_total_size(std::optional<std::string_view> content_length, std::uint64_t offset) {
  if (!content_length)
    return std::optional<std::uint64_t>();
  const auto length = text::parse_decimal_u64(*content_length);
  if (!length || *length > kMaxU64 - offset)
    return fail(kMediaSizeInvalid);
  return std::optional<std::uint64_t>(*length + offset);
}

// Accepts just the exact rest of the file: for offset 1000, "bytes 1000-4999/5000" passes, while
// "bytes 0-4999/5000" starts too early and "bytes 1000-2999/5000" stops short.
Status check_resume_response(std::uint64_t offset, int status,
                             std::optional<std::string_view> content_range,
                             std::optional<std::string_view> stored,
                             std::optional<std::string_view> answer) {
  const auto refuse = [] { return fail(kResumeRefused); };
  if (status != 206 || !content_range || !content_range->starts_with("bytes "))
    return refuse();
  const std::string_view rest = content_range->substr(6);
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos)
    return refuse();
  const std::string_view span = rest.substr(0, slash);
  const auto dash = span.find('-');
  if (dash == std::string_view::npos)
    return refuse();
  const auto start = text::parse_decimal_u64(span.substr(0, dash));
  const auto end = text::parse_decimal_u64(span.substr(dash + 1));
  const auto size = text::parse_decimal_u64(rest.substr(slash + 1));
  // The upper limit on `end` is tested first, so that the + 1 after it cannot wrap to 0.
  if (!start || !end || !size || *start != offset || *end < *start || *end >= kMaxU64 - 1 ||
      *end + 1 != *size)
    return refuse();
  // Both validators must be present and equal byte for byte; an answer without one is refused even
  // if its range fits.
  if (!stored || !answer || *stored != *answer)
    return refuse();
  return {};
}

asio::awaitable<void> run_download_job(async::JobGuard task, const MediaContext& context,
                                       std::shared_ptr<const RunnerSettings> settings) {
  DownloadStateStore& store = context.store;
  // Copied because `task` is moved away in the last step.
  const std::string job_id = task.id();
  const async::StopToken stop = task.stop_token();
  // A pause or cancel ends the download where it stands, whatever it waits for; its abort waits
  // only for the pieces its streams handed to their writers.
  auto raced = co_await async::select(download_job_media(task, context, *settings), stop);
  // Stands when the stop wins the race; index 0 means the download ended by itself and brought its
  // own result.
  Status outcome = fail(kRunCancelled);
  if (raced.index() == 0)
    outcome = std::get<0>(raced);
  // Must come before `finish_job_run`, which looks for the failed state when it decides about the
  // part files.
  if (!outcome) {
    const std::string message = outcome.error().message;
    static_cast<void>(co_await save_change(
        store, [&](DownloadState& state) { return record_job_error(state, job_id, message); }));
  }
  RequestHeaderRegistry& registry = context.request_headers;
  // The guard is moved inside the change, so the entry is released under the state lock. No one
  // awaits a result from this task, so an error of this save is dropped.
  static_cast<void>(co_await store.update(
      [&](DownloadState& state) { return finish_job_run(state, std::move(task), registry); }));
}

JobRunner make_job_runner(const MediaContext& context,
                          std::shared_ptr<const RunnerSettings> settings) {
  // The settings are shared by all runs and kept alive by the captured pointer, whereas the
  // context is held by reference only.
  return [&context, settings](async::JobGuard task) {
    return run_download_job(std::move(task), context, settings);
  };
}

} // namespace kavro::download

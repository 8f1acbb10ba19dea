/*
 * Changes the job list of a download store and starts or stops the tasks behind it. Functions that
 * take a `DownloadState` run inside an access their caller already has, and store the state after
 * an edit; those that take the store open that access through `with` or `update`. A control
 * command first changes the job's state there, then does the slow work outside it: waiting for a
 * task, removing part files, starting a new task. Whether a job still has a task is read from the
 * table of running jobs, not from the job's state.
 */
#include "download/jobs/job_control.hpp"

#include "core/async/runtime.hpp"
#include "core/async/task.hpp"
#include "core/async/time.hpp"
#include "core/uuid.hpp"
#include "download/media/part_file.hpp"
#include "download/media/verification.hpp"
#include "download/net/media_format.hpp"
#include "download/state/part_files.hpp"
#include "shell/path_policy.hpp"

#include <sys/stat.h>
#include <unistd.h>

namespace kavro::download {
namespace {

namespace stdfs = std::filesystem;

constexpr int kMaxNameNumber = 9999;

bool has_task(const DownloadState& state, std::string_view id) {
  return state.running_jobs->contains(id);
}

// The first rule that fits wins. HLS, separate audio or a chosen selection gives mp4 whatever the
// URL says; next comes the URL's path, and the requested format last. A plain URL whose path
// yields webm is therefore saved as webm even when the request asks for mp4.
Result<std::string> job_extension(const JobRequest& request) {
  if (request.hls || request.audio_url || request.selection)
    return std::string("mp4");
  if (auto word = media_format_from_url_path(request.checked_url))
    return std::string(*word);
  if (request.format && is_save_format(*request.format))
    return *request.format;
  return fail(kChooseMediaLink);
}

std::string numbered_name(const std::string& stem, int n, const std::string& extension) {
  return stem + " (" + std::to_string(n) + ")." + extension;
}

void stop_job_task(DownloadState& state, std::string_view id) {
  static_cast<void>(state.running_jobs->cancel(id));
}

// The folder a job's files lie in, checked as a save folder.
Result<stdfs::path> checked_job_folder(const Job& job, const shell::PathPolicySettings& policy) {
  // Taken from the job's own path, because the folder in the settings may have changed since the
  // job was created.
  const stdfs::path folder = stdfs::path(job.path).parent_path();
  if (folder.empty())
    return fail(kSaveLocationInvalid);
  auto checked = check_download_folder(folder.string(), policy);
  if (!checked)
    return fail(checked.error());
  return stdfs::path(*checked);
}

// Ends once the job has no task; the state's error when it cannot be asked.
boost::asio::awaitable<Status> until_task_ends(DownloadStateStore& store, std::string_view id) {
  for (;;) {
    // Taken before the table is asked, so that a task ending between the answer and the wait still
    // wakes this loop.
    auto released = store.releases();
    const auto registered = is_job_task_registered(store, id);
    if (!registered)
      co_return fail(registered.error());
    if (!*registered)
      co_return Status();
    // The wait is not tied to this id, so waking up only means asking the table again.
    static_cast<void>(co_await released.changed());
  }
}

} // namespace

bool is_save_format(std::string_view word) {
  return word == "mp4" || word == "webm" || word == "mov";
}

// The job is appended only after the folder, the extension, the name and the list's size have
// passed, so a refusal leaves the list as it was.
Result<std::string> create_download_job(DownloadState& state, const JobRequest& request,
                                        const Clock& clock) {
  Snapshot& snapshot = *state.snapshot;
  // Starting the same URL again while its job is active gives that job's id, even if the title,
  // format or overwrite choice differs.
  for (const Job& job : snapshot.jobs) {
    if (job.url == request.url && is_active_state(job.state))
      return job.id;
  }
  const auto folder_text = check_download_folder(snapshot.settings.folder, *state.file.policy);
  if (!folder_text)
    return fail(folder_text.error());
  const stdfs::path folder(*folder_text);
  const auto extension = job_extension(request);
  if (!extension)
    return fail(extension.error());
  const std::string stem = shell::sanitize_file_stem(request.title);

  stdfs::path candidate;
  std::optional<std::string> stamp;
  if (request.overwrite) {
    candidate = folder / (stem + "." + *extension);
    auto checked = check_overwrite_target(candidate);
    if (!checked)
      return fail(checked.error());
    // Kept with the job as `overwriteOriginal`; a job that does not overwrite leaves that field
    // empty.
    stamp = std::move(*checked);
  } else {
    auto unique = shell::unique_file_path(folder, request.title, *extension);
    if (!unique)
      return fail(unique.error());
    candidate = std::move(*unique);
  }
  // Finished and cancelled jobs count towards the limit too, until the list is cleared.
  if (snapshot.jobs.size() >= kMaxJobs)
    return fail(kTooManyJobs);

  // `counts` picks the jobs that hold a path. An overwrite yields to active jobs only; a new name
  // also avoids finished, paused and failed ones, since a paused or failed job can still continue
  // into its path.
  auto held_by = [&](const stdfs::path& path, auto counts) {
    for (const Job& job : snapshot.jobs) {
      if (job.path == path.string() && counts(job))
        return true;
    }
    return false;
  };
  if (request.overwrite) {
    if (held_by(candidate, [](const Job& job) { return is_active_state(job.state); }))
      return fail(kFileBeingDownloaded);
  } else {
    // Compared with the list only: the disk was asked by the unique-name search.
    const auto not_cancelled = [](const Job& job) { return job.state != job_state::kCancelled; };
    // A waiting job may have no file on disk yet. If clip.mp4 is free there but held by a listed
    // job, n = 1 gives "clip (1).mp4"; if that is held too, n = 2 gives "clip (2).mp4".
    for (int n = 1; n <= kMaxNameNumber && held_by(candidate, not_cancelled); ++n)
      candidate = folder / numbered_name(stem, n, *extension);
  }

  Job job;
  job.id = Uuid::new_v4().to_string();
  job.url = request.url;
  // The cleaned stem without a number, so jobs saved as "clip.mp4" and "clip (1).mp4" both carry
  // the title "clip".
  job.title = stem;
  job.platform = request.platform;
  job.state = std::string(job_state::kWaiting);
  job.path = candidate.string();
  job.createdAt = format_rfc3339(clock.now_utc());
  job.hls = request.hls;
  job.audioUrl = request.audio_url;
  job.overwriteOriginal = std::move(stamp);
  if (request.selection) {
    job.quality = request.selection->quality;
    job.thumbnailCache = request.selection->thumbnail;
    job.source = request.selection;
  }
  snapshot.jobs.push_back(job);
  store_download_state(state);
  return job.id;
}

// Each refusal returns before the state is assigned, so a refused action changes nothing. Files
// and new tasks are left to `control_download_job`, which acts on the returned copy.
Result<Job> apply_job_action(DownloadState& state, std::string_view id, std::string_view action) {
  Job* job = find_job(*state.snapshot, id);
  if (job == nullptr)
    return fail(kJobMissing);
  if (action == job_action::kPause) {
    if (!job->resumeSupported || job->hls || job->audioUrl)
      return fail(kPauseUnsupported);
    // A finished job stays finished: pausing it would offer a resume over the placed file.
    if (job->state == job_state::kCompleted)
      return *job;
    job->state = std::string(job_state::kPaused);
    stop_job_task(state, id);
  } else if (action == job_action::kResume || action == job_action::kRetry) {
    // After a pause the old task may still be winding down. A second task under the same id would
    // share its part file, so the caller has to try again once the first is gone.
    if (has_task(state, id))
      return fail(kJobStillStopping);
    if ((job->state != job_state::kPaused && job->state != job_state::kFailed) || job->url.empty())
      return fail(kJobCannotContinue);
    // A retry whose folder is refused must not leave the job WAITING without a task.
    if (action == job_action::kRetry) {
      if (auto folder = checked_job_folder(*job, *state.file.policy); !folder)
        return fail(folder.error());
    }
    job->state = std::string(job_state::kWaiting);
  } else if (action == job_action::kCancel) {
    if (job->state == job_state::kCompleted)
      return fail(kCompletedNotCancelled);
    job->state = std::string(job_state::kCancelled);
    stop_job_task(state, id);
  } else {
    return fail(kUnknownJobAction);
  }
  // `job` points into the snapshot, so the caller gets a copy it can use after its access to the
  // state has ended.
  Job copy = *job;
  store_download_state(state);
  return copy;
}

Status reset_job_progress(DownloadState& state, std::string_view id) {
  Job* job = find_job(*state.snapshot, id);
  if (job == nullptr)
    return {};
  // The count and the validators go together: kept values would describe part files that the retry
  // has just removed.
  job->bytes = 0;
  job->total.reset();
  job->etag.reset();
  job->modified.reset();
  store_download_state(state);
  return {};
}

Status clear_download_jobs(DownloadState& state) {
  // Judged by the task table, not by state: a cancelled job whose task is still stopping stays,
  // while a waiting or paused job without a task goes. Files on disk are not touched.
  std::erase_if(state.snapshot->jobs, [&](const Job& job) { return !has_task(state, job.id); });
  store_download_state(state);
  return {};
}

boost::asio::awaitable<Status> clear_stored_download_jobs(DownloadStateStore& store) {
  co_return co_await store.update([](DownloadState& state) { return clear_download_jobs(state); });
}

boost::asio::awaitable<Status> apply_download_settings(DownloadStateStore& store,
                                                       DownloadSettings settings) {
  const shell::PathPolicySettings& policy = *store.file().policy;
  // An empty folder skips the policy and is stored as it is.
  if (!settings.folder.empty()) {
    // The policy resolves the folder on disk.
    const std::string& folder = settings.folder;
    if (auto checked = co_await async::run_blocking(
            [&folder, &policy] { return check_download_folder(folder, policy); });
        !checked)
      co_return fail(checked.error());
  }
  // The default concurrency is also the upper limit, and zero is refused.
  if (settings.maxConcurrency < 1 || settings.maxConcurrency > kDefaultMaxConcurrency)
    co_return fail(kConcurrencyOutOfRange);
  co_return co_await store.update([&settings](DownloadState& state) -> Status {
    state.snapshot->settings = settings;
    store_download_state(state);
    return {};
  });
}

Result<bool> download_name_exists(DownloadStateStore& store, std::string_view title,
                                  std::string_view format) {
  if (!is_save_format(format))
    return fail(kInvalidSaveFormat);
  return store.with([&](DownloadState& state) -> Result<bool> {
    const auto folder = check_download_folder(state.snapshot->settings.folder, *state.file.policy);
    if (!folder)
      return fail(folder.error());
    const stdfs::path name =
        stdfs::path(*folder) / (shell::sanitize_file_stem(title) + "." + std::string(format));
    struct stat info {};
    // `lstat` does not follow a symbolic link, so a dangling link also counts as an existing name.
    // The job list is not asked: a name held only by a waiting job gives false.
    return ::lstat(name.c_str(), &info) == 0;
  });
}

Result<bool> is_job_task_registered(DownloadStateStore& store, std::string_view id) {
  return store.with([&](DownloadState& state) -> Result<bool> { return has_task(state, id); });
}

void start_job_task(DownloadStateStore& store, const std::string& id, const JobRunner& runner,
                    async::Runtime& runtime) {
  // The task is entered in the table before it is spawned, so a cancel or clear that follows at
  // once already sees it. Without a guard nothing starts, and the caller is not told.
  auto inserted = store.with([&](DownloadState& state) -> Result<std::optional<async::JobGuard>> {
    auto task = state.running_jobs->add(id);
    if (!task)
      return std::optional<async::JobGuard>();
    return std::optional<async::JobGuard>(std::move(*task));
  });
  if (!inserted || !*inserted)
    return;
  // Detached: the task ends on its own, its last change removes it from the table.
  static_cast<void>(async::spawn(runtime, runner(std::move(**inserted))));
}

void end_job_task(DownloadStateStore& store, async::JobGuard task) {
  static_cast<void>(store.with([&task](DownloadState&) -> Status {
    // Moved into a local so that the guard ends inside the store's access, not between another
    // caller's look at the table and its change. If the access fails, the guard ends with the
    // parameter instead.
    const async::JobGuard ended = std::move(task);
    return {};
  }));
}

boost::asio::awaitable<Status> control_download_job(DownloadStateStore& store, std::string id,
                                                    std::string action, JobRunner runner,
                                                    JobControlSettings settings) {
  // The id also becomes part of a file name below, so anything but a UUID is refused first.
  if (!Uuid::parse(id))
    co_return fail(kInvalidJobId);
  const auto job = co_await store.update(
      [&](DownloadState& state) { return apply_job_action(state, id, action); });
  if (!job)
    co_return fail(job.error());
  const stdfs::path folder = stdfs::path(job->path).parent_path();
  if (action == job_action::kCancel) {
    // Running into the limit is no error; only a failure to ask the store ends the command here.
    // The table is asked once more below, because the task may or may not have ended.
    const auto ended = co_await async::timeout(settings.task_end_limit, until_task_ends(store, id));
    if (ended && !*ended)
      co_return *ended;
    const auto registered = is_job_task_registered(store, id);
    if (!registered)
      co_return fail(registered.error());
    // A task that is still running keeps writing its part file; it removes its files itself.
    if (!*registered) {
      const stdfs::path part = folder / part_file_name(id);
      // The result is dropped because a part file that never existed is as good as a removed one.
      co_await async::run_blocking([&part] { static_cast<void>(::unlink(part.c_str())); });
    }
  } else if (action == job_action::kRetry) {
    // The folder is resolved on disk and the part files are removed there.
    const shell::PathPolicySettings& policy = *store.file().policy;
    // The folder is checked again, since the disk may have changed after the action was accepted.
    // The order matters: part files go first, then the counters, and the task starts last, so that
    // it finds neither old data nor old progress.
    const auto checked = co_await async::run_blocking([&]() -> Result<stdfs::path> {
      auto found = checked_job_folder(*job, policy);
      if (found)
        remove_part_files(*found, id);
      return found;
    });
    if (!checked)
      co_return fail(checked.error());
    const auto reset =
        co_await store.update([&](DownloadState& state) { return reset_job_progress(state, id); });
    if (!reset)
      co_return fail(reset.error());
    start_job_task(store, id, runner,
                   async::Runtime::of(co_await boost::asio::this_coro::executor));
  } else if (action == job_action::kResume) {
    // Unlike a retry, a resume leaves the part files and the stored progress in place for the new
    // task.
    start_job_task(store, id, runner,
                   async::Runtime::of(co_await boost::asio::this_coro::executor));
  }
  co_return Status();
}

} // namespace kavro::download

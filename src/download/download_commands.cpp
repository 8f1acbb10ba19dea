/*
 * Binds the front end's download commands to one DownloadService. Each handler unpacks its named
 * arguments and passes them on with the service's shared parts: the store, the runner, the cache
 * and the table of pending resolves. Starting a job takes the longest path: an optional resolved
 * selection is looked up, the links are checked, the job is recorded in the store, and only then
 * does its task start. Opening a file reads the job from the store first and then tests the file
 * on disk.
 */
#include "download/download_commands.hpp"

#include "core/fs/path_from_text.hpp"
#include "download/media/part_file.hpp"

#include <boost/asio/this_coro.hpp>
#include <sys/stat.h>

namespace kavro::download {
namespace {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;
using shell::arg;

// The start command's arguments as one value, so the coroutine owns them across its suspensions.
// The optional members keep "not given" apart from a given value.
struct StartArguments {
  std::string url;
  std::string title;
  std::string platform;
  bool hls = false;
  std::optional<std::string> format;
  std::optional<std::string> audio_url;
  std::optional<bool> overwrite;
  std::optional<std::string> selection_id;
};

// Runs in a fixed order: selection, link checks, store update, task start. An error in any of the
// first three returns before a task exists.
asio::awaitable<Result<std::string>> video_download_start(DownloadService& service,
                                                          StartArguments args) {
  std::optional<Selection> selection;
  if (args.selection_id) {
    auto found = lookup_resolved_selection(*args.selection_id, service.cache);
    if (!found)
      co_return fail(found.error());
    // The selection must belong to the link being started; a cached selection for another link is
    // refused, not applied.
    if (args.url != found->url)
      co_return fail(kSelectionMismatch);
    // The selection's audio link replaces the caller's. It is copied before the checks below, so
    // it passes through check_url like a link given directly.
    if (found->audioUrl)
      args.audio_url = found->audioUrl;
    selection = std::move(*found);
  }
  auto checked = service.check_url(args.url);
  if (!checked)
    co_return fail(checked.error());
  if (args.audio_url) {
    if (auto audio = service.check_url(*args.audio_url); !audio)
      co_return fail(audio.error());
  }
  JobRequest request;
  request.url = args.url;
  request.checked_url = std::move(*checked);
  request.title = std::move(args.title);
  request.platform = std::move(args.platform);
  request.hls = args.hls;
  request.format = std::move(args.format);
  request.audio_url = std::move(args.audio_url);
  // A missing overwrite counts as false, so replacing a file has to be asked for.
  request.overwrite = args.overwrite.value_or(false);
  request.selection = std::move(selection);
  DownloadStateStore& store = service.store;
  // Starts as a failure so that an exception from the update leaves this error in place for the
  // test below.
  Result<std::string> id = fail(kStartFailed);
  try {
    // The lambda borrows request, which lives in this coroutine's frame and so outlasts the
    // awaited update.
    id = co_await store.update(
        [&request](DownloadState& state) { return create_download_job(state, request); });
  } catch (...) {
    // The blocking pool dropped the change: the command answers its own text.
  }
  if (!id)
    co_return fail(id.error());
  // Comes after the update because the task is started by the id the store handed back. It runs on
  // the runtime of this coroutine's own executor.
  start_job_task(store, *id, service.runner,
                 async::Runtime::of(co_await asio::this_coro::executor));
  co_return *id;
}

// Opens a completed job's file, or its folder when folder is true. The tests on the file apply in
// both cases, so a folder is not opened for a file that is gone.
Result<void> video_download_open(DownloadService& service, shell::AppHandle& app,
                                 const std::string& id, bool folder) {
  const auto path = service.store.with([&](DownloadState& state) -> Result<std::string> {
    const Job* job = find_job(*state.snapshot, id);
    if (job == nullptr || job->state != job_state::kCompleted)
      return fail(kFileNotFinished);
    // Returned as a string of its own, because the job pointer belongs to the state and must not
    // be used after with() returns.
    return job->path;
  });
  if (!path)
    return fail(path.error());
  const auto named = fs::path_from_text(*path);
  struct stat info {};
  // stat follows links, so a link to a regular file passes, while a folder at that path is
  // refused.
  if (!named || ::stat(named->c_str(), &info) != 0 || !S_ISREG(info.st_mode))
    return fail(kLocalFileGone);
  const stdfs::path& file = *named;
  // extension() includes the dot: "clip.mp4" gives ".mp4", and substr(1) leaves "mp4". A name
  // without an extension gives an empty string, which also goes through is_save_format.
  const std::string extension = file.has_extension() ? file.extension().string().substr(1) : "";
  if (!is_save_format(extension))
    return fail(kCannotOpenType);
  stdfs::path target = file;
  if (folder) {
    target = file.parent_path();
    // A bare file name such as "clip.mp4" has an empty parent path, which names no folder to open.
    if (target.empty())
      return fail(kSaveLocationInvalid);
  }
  if (!app.desktop().open_path(target))
    return fail(kCannotOpenFile);
  return {};
}

asio::awaitable<Result<shell::JsonText>>
video_download_resolve(DownloadService& service, shell::JobRegistration registration,
                       std::string url, std::optional<std::string> request_id) {
  auto answer =
      co_await resolve_download_link(std::move(url), std::move(request_id), service.resolve,
                                     service.pending_resolves, std::move(registration));
  if (!answer)
    co_return fail(answer.error());
  co_return shell::JsonText{std::move(*answer)};
}

} // namespace

Status register_download_commands(shell::CommandRegistry& registry, DownloadService& service) {
  // The handlers capture this pointer by value, since they are called after this function has
  // returned; the service must still exist then.
  DownloadService* const downloads = &service;
  registry.add(
      "video_download_resolve",
      [downloads](shell::JobRegistration registration, std::string url,
                  std::optional<std::string> request_id) {
        // The handler is a plain function returning the coroutine's awaitable. The coroutine takes
        // its arguments by value and the service by reference, so it does not depend on the
        // lambda's captures.
        return video_download_resolve(*downloads, std::move(registration), std::move(url),
                                      std::move(request_id));
      },
      arg<std::string>("url"), arg<std::optional<std::string>>("requestId"));
  registry.add(
      "video_download_cancel_resolve",
      [downloads](std::string request_id) {
        return cancel_resolve_request(request_id, downloads->pending_resolves);
      },
      arg<std::string>("requestId"));
  registry.add(
      "video_download_start",
      [downloads](std::string url, std::string title, std::string platform, bool hls,
                  std::optional<std::string> format, std::optional<std::string> audio_url,
                  std::optional<bool> overwrite, std::optional<std::string> selection_id) {
        return video_download_start(
            *downloads, StartArguments{std::move(url), std::move(title), std::move(platform), hls,
                                       std::move(format), std::move(audio_url), overwrite,
                                       std::move(selection_id)});
      },
      arg<std::string>("url"), arg<std::string>("title"), arg<std::string>("platform"),
      arg<bool>("hls"), arg<std::optional<std::string>>("format"),
      arg<std::optional<std::string>>("audioUrl"), arg<std::optional<bool>>("overwrite"),
      arg<std::optional<std::string>>("selectionId"));
  registry.add(
      "video_download_control",
      [downloads](std::string id, std::string action) {
        return control_download_job(downloads->store, std::move(id), std::move(action),
                                    downloads->runner, downloads->control);
      },
      arg<std::string>("id"), arg<std::string>("action"));
  registry.add(
      "video_download_open",
      [downloads](shell::AppHandle& app, std::string id, bool folder) {
        return video_download_open(*downloads, app, id, folder);
      },
      arg<std::string>("id"), arg<bool>("folder"));
  registry.add("video_download_snapshot", [downloads]() {
    // The explicit return type makes the lambda copy the snapshot inside with(), so the caller
    // gets a value and no reference into the state.
    return downloads->store.with(
        [](DownloadState& state) -> Result<Snapshot> { return *state.snapshot; });
  });
  registry.add(
      "video_download_settings",
      [downloads](DownloadSettings settings) {
        return apply_download_settings(downloads->store, std::move(settings));
      },
      arg<DownloadSettings>("settings"));
  registry.add("video_download_clear",
               [downloads]() { return clear_stored_download_jobs(downloads->store); });
  registry.add(
      "video_download_name_exists",
      [downloads](std::string title, std::string format) {
        return download_name_exists(downloads->store, title, format);
      },
      arg<std::string>("title"), arg<std::string>("format"));
  // The add calls are not checked one by one; the registry's status after the last of them is the
  // answer.
  return registry.status();
}

} // namespace kavro::download

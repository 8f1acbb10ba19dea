#pragma once

// The one process-wide download state: the jobs and settings of the state file
// `video-download/state.json`, the running-job table and the active-download counter. Every
// read or change goes through `with_download_state`, which holds the state lock for exactly one
// synchronous change (never across an await), loads the file on first use and recovers the jobs
// the previous run left unfinished. A change that throws leaves the state broken for the rest of
// the process: every later use answers "下载队列忙" instead of running on half-changed jobs.

#include "core/async/stop.hpp"
#include "core/async/watch.hpp"
#include "core/fs/read_regular_file.hpp"
#include "core/poisonable_mutex.hpp"
#include "core/result.hpp"
#include "download/state/job.hpp"
#include "shell/path_policy.hpp"
#include "shell/runtime_root.hpp"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>

namespace kavro::download {

inline constexpr std::string_view kStateFolder = "video-download";
inline constexpr std::string_view kStateFileName = "state.json";

inline constexpr std::string_view kDownloadQueueBusy = "下载队列忙";
inline constexpr std::string_view kStateUnreadable = fs::kStoreFileUnreadable;
inline constexpr std::string_view kStateDamaged = "本地记录格式损坏，请保留文件并联系支持";
inline constexpr std::string_view kStateNotWritten = "无法保存本地记录";

// Where the state file lies and which folders the operator may save into: the program's own,
// or a test's.
struct DownloadStateFile {
  const shell::RuntimeRootSlot* root_slot = &shell::runtime_root_slot();
  const shell::PathPolicySettings* policy = &shell::built_in_path_policy();
};

struct DownloadState {
  std::optional<Snapshot> snapshot;
  // Job id to the stop of its task: pause and cancel request it under the state lock; the task
  // waits on its token beside its work.
  std::map<std::string, async::StopSource, std::less<>> running_jobs;
  std::uint64_t active_downloads = 0;
  // The file that `store_download_state` writes; set when the snapshot is installed.
  DownloadStateFile file;
};

Result<Snapshot> load_download_state(const DownloadStateFile& file);
Status save_download_state(const Snapshot& snapshot, const DownloadStateFile& file);
// Writes a copy of the snapshot; unless `rememberUrl` is set, the copy's jobs lose `url`,
// `audioUrl` and `source`. The state in memory keeps them.
Status store_download_state(const DownloadState& state);

// A destination folder under the save-location policy; its canonical path.
Result<std::string> check_download_folder(std::string_view folder,
                                          const shell::PathPolicySettings& policy);

// Loads the snapshot if there is none yet: clamps `maxConcurrency` to 1..2, turns the active
// jobs into paused ones and removes the partial files that can no longer be resumed. Nothing is
// saved: the next saving change writes what this changed.
Status install_download_snapshot(DownloadState& state, const DownloadStateFile& file);

class DownloadStateStore {
public:
  explicit DownloadStateStore(DownloadStateFile file = {}) : file_(file) {}

  // Runs `change(DownloadState&)`, which answers a Result, under the state lock after loading
  // the state if needed.
  template <class Change> std::invoke_result_t<Change&, DownloadState&> with(Change&& change) {
    try {
      return run_locked(change);
    } catch (...) {
      // The guard was released while the failure unwound, which marked the state broken.
      return fail(std::string(kDownloadQueueBusy));
    }
  }

  // Hands one download slot back (never below 0); nothing is saved or answered.
  void release_download_slot();

  // Changes whenever the slots in use, the running-job table or the concurrency setting change:
  // what a job waiting for a slot and a cancel waiting for a task's end wait on. Take it before
  // looking at the state, so that a change in between is not missed.
  async::watch::Receiver<std::monostate> releases() const { return released_.subscribe(); }

  const DownloadStateFile& file() const { return file_; }

private:
  template <class Change> std::invoke_result_t<Change&, DownloadState&> run_locked(Change& change) {
    auto guard = state_.lock();
    if (!guard)
      return fail(std::string(kDownloadQueueBusy));
    DownloadState& state = **guard;
    if (!state.snapshot) {
      if (auto installed = install_download_snapshot(state, file_); !installed)
        return fail(installed.error());
    }
    const auto before = release_mark(state);
    auto changed = change(state);
    if (release_mark(state) != before)
      released_.send({});
    return changed;
  }

  static std::tuple<std::size_t, std::uint64_t, std::uint64_t>
  release_mark(const DownloadState& state) {
    return {state.running_jobs.size(), state.active_downloads,
            state.snapshot->settings.maxConcurrency};
  }

  DownloadStateFile file_;
  Poisonable<DownloadState> state_;
  async::watch::Sender<std::monostate> released_ = async::watch::channel<std::monostate>({}).first;
};

// The program's one download state.
DownloadStateStore& download_state_store();

template <class Change>
std::invoke_result_t<Change&, DownloadState&> with_download_state(Change&& change) {
  return download_state_store().with(std::forward<Change>(change));
}

// One change of a job, saved before the state lock is released. A job that is no longer in the
// list is left alone and the change counts as done.
template <class Change>
Status change_stored_job(DownloadState& state, std::string_view id, Change&& change) {
  Job* job = find_job(*state.snapshot, id);
  if (job == nullptr)
    return {};
  change(*job);
  return store_download_state(state);
}
template <class Change>
Status change_stored_job(DownloadStateStore& store, std::string_view id, Change&& change) {
  return store.with([&](DownloadState& state) { return change_stored_job(state, id, change); });
}

inline void release_download_slot() {
  download_state_store().release_download_slot();
}

} // namespace kavro::download

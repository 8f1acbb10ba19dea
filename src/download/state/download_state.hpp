#pragma once

// The download state: the jobs and settings of the state file `video-download/state.json`, the
// running-job table it is handed and the active-download counter. Every
// read or change goes through `with_download_state`, which holds the state lock for exactly one
// synchronous change (never across an await), loads the file on first use and recovers the jobs
// the previous run left unfinished. A change that throws leaves the state broken for the rest of
// the process: every later use answers "下载队列忙" instead of running on half-changed jobs.
//
// A change that saves copies the state under the lock and hands the copy to the state file's one
// writer, which writes it on the blocking pool: the lock is never held for the write or its
// fsync. `DownloadStateStore::update` is the change whose caller must know the save: it waits for
// that write and answers its error.

#include "core/async/job_table.hpp"
#include "core/async/runtime.hpp"
#include "core/async/stop.hpp"
#include "core/async/watch.hpp"
#include "core/fs/file_reading.hpp"
#include "core/fs/snapshot_writer.hpp"
#include "core/poisonable_mutex.hpp"
#include "core/result.hpp"
#include "download/state/job.hpp"
#include "shell/path_policy.hpp"
#include "shell/runtime_root.hpp"

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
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
  const shell::RuntimeRootSlot* root_slot = nullptr;
  const shell::PathPolicySettings* policy = nullptr;
};

using DownloadStateWriter = fs::SnapshotWriter<Snapshot>;

struct DownloadState {
  std::optional<Snapshot> snapshot;
  // The tasks of the started jobs by job id, the store's: pause and cancel request a task's stop
  // under the state lock, and a task leaves the table under it; the task waits on its token
  // beside its work.
  async::JobTable* running_jobs = nullptr;
  std::uint64_t active_downloads = 0;
  // The file that `store_download_state` writes; set when the snapshot is installed.
  DownloadStateFile file;
  // The state file's writer, and the write of what the running change last handed to it.
  DownloadStateWriter* writer = nullptr;
  std::optional<fs::PendingWrite> handed_over;
};

Result<Snapshot> load_download_state(const DownloadStateFile& file);
Status save_download_state(const Snapshot& snapshot, const DownloadStateFile& file);
// Hands a copy of the snapshot to the state file's writer; unless `rememberUrl` is set, the
// copy's jobs lose `url`, `audioUrl` and `source`. The state in memory keeps them. The write
// itself, and its error, reach the caller of `DownloadStateStore::update`.
void store_download_state(DownloadState& state);

// A destination folder under the save-location policy; its canonical path.
Result<std::string> check_download_folder(std::string_view folder,
                                          const shell::PathPolicySettings& policy);

// Loads the snapshot if there is none yet: clamps `maxConcurrency` to 1..2, turns the active
// jobs into paused ones and removes the partial files that can no longer be resumed. Nothing is
// saved: the next saving change writes what this changed.
Status install_download_snapshot(DownloadState& state, const DownloadStateFile& file);

// What a change answered, and the write of the state it left when it saved.
template <class R> struct StoredChange {
  R result;
  std::optional<fs::PendingWrite> write;
};

class DownloadStateStore {
public:
  // `running_jobs` outlives the store. The writer writes on `pool`, or on the default runtime's
  // blocking pool.
  DownloadStateStore(DownloadStateFile file, async::JobTable& running_jobs,
                     std::optional<boost::asio::any_io_executor> pool = std::nullopt);

  // Runs `change(DownloadState&)`, which answers a Result, under the state lock after loading
  // the state if needed. A save the change asks for is written later; nobody waits for it.
  template <class Change> std::invoke_result_t<Change&, DownloadState&> with(Change&& change) {
    return with_write(change).result;
  }

  // with(), together with the write of the state the change left, for a caller that looks at
  // its outcome later instead of waiting for it.
  template <class Change>
  StoredChange<std::invoke_result_t<Change&, DownloadState&>> with_write(Change&& change) {
    using R = std::invoke_result_t<Change&, DownloadState&>;
    std::optional<fs::PendingWrite> write;
    try {
      R result = run_locked(change, write);
      return {std::move(result), std::move(write)};
    } catch (...) {
      // The guard was released while the failure unwound, which marked the state broken.
      return {fail(kDownloadQueueBusy), std::move(write)};
    }
  }

  // with(), then the wait for the write of the state the change left: the change's answer, or
  // the write's error when the change succeeded and its save did not. The change runs on the
  // blocking pool, since the first use reads the state file and changes look at the disk (save
  // folders, free names).
  template <class Change>
  boost::asio::awaitable<std::invoke_result_t<Change&, DownloadState&>> update(Change change) {
    auto run = [this, &change] { return with_write(change); };
    auto changed = co_await async::run_blocking(run);
    if (changed.result && changed.write) {
      const fs::PendingWrite write = *changed.write;
      if (auto written = co_await write.written(); !written)
        co_return fail(std::move(written.error()));
    }
    co_return std::move(changed.result);
  }

  // Hands one download slot back (never below 0); nothing is saved or answered.
  void release_download_slot();

  // Changes whenever the slots in use, the running-job table or the concurrency setting change:
  // what a job waiting for a slot and a cancel waiting for a task's end wait on. Take it before
  // looking at the state, so that a change in between is not missed.
  async::watch::Receiver<std::monostate> releases() const { return released_.subscribe(); }

  const DownloadStateFile& file() const { return file_; }

private:
  template <class Change>
  std::invoke_result_t<Change&, DownloadState&> run_locked(Change& change,
                                                           std::optional<fs::PendingWrite>& write) {
    auto guard = state_.lock();
    if (!guard)
      return fail(kDownloadQueueBusy);
    DownloadState& state = **guard;
    if (!state.snapshot) {
      if (auto installed = install_download_snapshot(state, file_); !installed)
        return fail(installed.error());
    }
    state.writer = &writer_;
    state.running_jobs = &running_jobs_;
    state.handed_over.reset();
    const auto before = release_mark(state);
    auto result = change(state);
    if (release_mark(state) != before)
      released_.send({});
    write = std::exchange(state.handed_over, std::nullopt);
    return result;
  }

  static std::tuple<std::size_t, std::uint64_t, std::uint64_t>
  release_mark(const DownloadState& state) {
    return {state.running_jobs->size(), state.active_downloads,
            state.snapshot->settings.maxConcurrency};
  }

  DownloadStateFile file_;
  async::JobTable& running_jobs_;
  DownloadStateWriter writer_;
  Poisonable<DownloadState> state_;
  async::watch::Sender<std::monostate> released_ = async::watch::channel<std::monostate>({}).first;
};

// One change of a job, handed to the writer before the state lock is released. A job that is no
// longer in the list is left alone and the change counts as done.
template <class Change>
Status change_stored_job(DownloadState& state, std::string_view id, Change&& change) {
  Job* job = find_job(*state.snapshot, id);
  if (job == nullptr)
    return {};
  change(*job);
  store_download_state(state);
  return {};
}
// The same as an update: it ends once the changed job is on disk.
template <class Change>
boost::asio::awaitable<Status> change_stored_job(DownloadStateStore& store, std::string_view id,
                                                 Change change) {
  co_return co_await store.update(
      [&](DownloadState& state) { return change_stored_job(state, id, change); });
}

} // namespace kavro::download

/*
 * Drives the download state store against real state and part files, and checks what a load does
 * to stored jobs, what a save writes and what follows when either fails. Loading and restart
 * recovery happen on a store's first use, not when it is built, so a test puts its files in place
 * before that use. Tests that need several loads build a new store with its own job table for
 * each; the others use the fixture's `store`. The state is reached only inside callbacks, and a
 * change meant for the disk calls store_download_state within one passed to `saved`.
 */
#include "core/fs/atomic_save.hpp"
#include "core/json/reader.hpp"
#include "download/state/part_files.hpp"
#include "tests/download/download_fixture.hpp"

#include <gtest/gtest.h>
#include <stdexcept>
#include <vector>

namespace kavro::download::testing {
namespace {

namespace stdfs = std::filesystem;

// A well-formed id, for which recovery does remove part files; compare `../escape` below.
constexpr std::string_view kJobId = "5b0a6b0e-1c5b-4d6e-8f4e-2b1a0c9d8e7f";

// Adds helpers that go through the store and helpers that put files on disk behind its back. The
// latter count only if they run before the store's first use. The class has the same name as the
// state type, which is why the callbacks spell out `download::DownloadState`.
class DownloadState : public DownloadStateFixture {
protected:
  // Answers a copy, so a test can look at it after the callback has returned.
  Result<Snapshot> snapshot() {
    return store.with(
        [](download::DownloadState& state) -> Result<Snapshot> { return *state.snapshot; });
  }
  // Replaces the whole job list rather than adding to it. A failed write comes back as the
  // returned status.
  Status save_jobs(std::vector<Job> jobs, bool remember_url) {
    return saved([&](download::DownloadState& state) -> Status {
      state.snapshot->jobs = std::move(jobs);
      state.snapshot->settings.rememberUrl = remember_url;
      store_download_state(state);
      return {};
    });
  }
  // Writes a state file of these jobs (as a saving change of an earlier run would have).
  void write_jobs(const std::vector<Job>& jobs, bool remember_url) {
    Snapshot stored;
    stored.settings.rememberUrl = remember_url;
    stored.jobs = jobs;
    // Leaves out the same links a save without rememberUrl leaves out. The url is a plain string
    // and becomes empty; the other two are optional and are reset.
    if (!remember_url) {
      for (Job& job : stored.jobs) {
        job.url.clear();
        job.source.reset();
        job.audioUrl.reset();
      }
    }
    write_state(write_snapshot_pretty(stored));
  }
  void make_part_files(std::string_view id) {
    for (const std::string& name : part_file_names(id))
      write_file(save_folder() / name, "partial");
  }
  // Counts the job's part files still in the save folder, from 0 to the 3 names a job has.
  std::size_t part_files_left(std::string_view id) const {
    std::size_t left = 0;
    for (const std::string& name : part_file_names(id))
      left += stdfs::exists(save_folder() / name) ? 1 : 0;
    return left;
  }
};

TEST_F(DownloadState, without_a_file_the_default_snapshot_is_answered_and_nothing_written) {
  const auto first = snapshot();
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(*first, Snapshot{});
  EXPECT_EQ(first->settings.maxConcurrency, 2u);
  // Even a mere look creates the state folder, but the file appears only with the first save.
  EXPECT_TRUE(stdfs::is_directory(state_folder()));
  EXPECT_TRUE(stdfs::is_empty(state_folder()));
  ASSERT_TRUE(save_jobs({}, false));
  EXPECT_EQ(read_file(state_file()), write_snapshot_pretty(Snapshot{}));
}

TEST_F(DownloadState, a_damaged_file_is_reported_on_every_use_and_left_as_it_is) {
  for (const std::string& text : {std::string(), std::string("\xEF\xBB\xBF{}"),
                                  std::string(R"({"settings":{},"settings":{},"jobs":[]})")}) {
    async::JobTable fresh_jobs;
    // The store is built before the damaged text is written and still meets it, since nothing is
    // read until the first use.
    DownloadStateStore fresh{file(), fresh_jobs};
    write_state(text);
    // The second round shows that a failed load is not taken for a loaded state: the next use
    // reports the damage again.
    for (int attempt = 0; attempt < 2; ++attempt) {
      const auto used = fresh.with([](download::DownloadState&) -> Status { return {}; });
      ASSERT_FALSE(used);
      EXPECT_EQ(used.error().message, kStateDamaged);
    }
    // The damaged text must survive; defaults written over it would lose the user's jobs.
    EXPECT_EQ(read_file(state_file()), text);
  }
}

TEST_F(DownloadState, without_a_runtime_root_the_load_fails_and_is_retried) {
  shell::RuntimeRootSlot unset;
  async::JobTable early_jobs;
  // The slot has no folder yet, so the load cannot tell where the file is.
  DownloadStateStore early{DownloadStateFile{&unset, &policy}, early_jobs};
  const auto used = early.with([](download::DownloadState&) -> Status { return {}; });
  EXPECT_EQ(used.error().message, shell::kRuntimeDirNotReady);
  // Once the slot is filled, the same store loads. A failed load is not final, unlike a callback
  // that throws.
  ASSERT_TRUE(unset.set(temp / "late"));
  EXPECT_TRUE(early.with([](download::DownloadState&) -> Status { return {}; }));
}

TEST_F(DownloadState, concurrency_is_clamped_in_memory_until_the_next_save) {
  // A stored 0 is raised to 1 and a stored 7 is lowered to 2, while the file keeps the number it
  // had.
  for (const auto& [stored, loaded] : std::vector<std::pair<int, std::uint64_t>>{{0, 1}, {7, 2}}) {
    async::JobTable fresh_jobs;
    DownloadStateStore fresh{file(), fresh_jobs};
    const std::string text = R"({"settings":{"folder":"","rememberUrl":false,"maxConcurrency":)" +
                             std::to_string(stored) + R"(,"noticeSeen":false},"jobs":[]})";
    write_state(text);
    const auto seen = fresh.with([](download::DownloadState& state) -> Result<std::uint64_t> {
      return state.snapshot->settings.maxConcurrency;
    });
    EXPECT_EQ(seen.value(), loaded);
    EXPECT_EQ(read_file(state_file()), text);
  }
}

TEST_F(DownloadState, restart_recovery_pauses_active_jobs_and_removes_what_cannot_resume) {
  struct Case {
    std::string state;
    bool resumable;
    bool remember_url;
    std::string expected_state;
    bool parts_removed;
  };
  // An active job keeps its part files only in the row with both resume support and a remembered
  // link. The FAILED row keeps its state but loses its files. PAUSED, COMPLETED and an unknown
  // state are left alone although those jobs cannot resume.
  const std::vector<Case> cases = {
      {"DOWNLOADING", false, false, "PAUSED", true},
      {"DOWNLOADING", true, false, "PAUSED", true}, // its link was not kept
      {"DOWNLOADING", true, true, "PAUSED", false},
      {"WAITING", false, true, "PAUSED", true},
      {"MERGING", false, true, "PAUSED", true},
      {"FAILED", false, true, "FAILED", true},
      {"CANCELLED", true, true, "CANCELLED", false},
      {"PAUSED", false, false, "PAUSED", false},
      {"COMPLETED", false, false, "COMPLETED", false},
      {"SOMETHING", false, false, "SOMETHING", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state + (c.resumable ? " resumable" : "") + (c.remember_url ? " kept" : ""));
    Job job = job_in(save_folder(), std::string(kJobId), c.state);
    job.resumeSupported = c.resumable;
    job.bytes = 4096;
    job.speed = 512000;
    job.phase = std::string(job_phase::kVideo);
    write_jobs({job}, c.remember_url);
    make_part_files(kJobId);
    // Recovery runs only on a store's first load, so each case needs a new store.
    async::JobTable fresh_jobs;
    DownloadStateStore fresh{file(), fresh_jobs};
    const auto loaded = fresh.with(
        [](download::DownloadState& state) -> Result<Job> { return state.snapshot->jobs.at(0); });
    ASSERT_TRUE(loaded) << loaded.error().message;
    EXPECT_EQ(loaded->state, c.expected_state);
    EXPECT_EQ(part_files_left(kJobId), c.parts_removed ? 0u : 3u);
    // The byte count follows the files: with the parts gone, 4096 falls to 0, otherwise it stays.
    EXPECT_EQ(loaded->bytes, c.parts_removed ? 0u : 4096u);
    const bool was_active =
        c.state == "DOWNLOADING" || c.state == "WAITING" || c.state == "MERGING";
    // Speed and phase depend on whether the job was active, not on the files. The FAILED row ends
    // with 0 bytes but still has its speed of 512000.
    EXPECT_EQ(loaded->speed, was_active ? 0u : 512000u);
    EXPECT_EQ(loaded->phase.has_value(), !was_active);
  }
}

TEST_F(DownloadState, recovery_touches_no_file_for_an_unchecked_id_or_folder) {
  // This id would lead out of the save folder when made into a file name, so recovery has to leave
  // the job's files and byte count alone.
  Job bad_id = job_in(save_folder(), "../escape", "FAILED");
  bad_id.bytes = 10;
  // Here the id is fine but the folder does not exist. The job is still paused; only the file
  // removal is skipped, so its 20 bytes stay.
  Job gone = job_in(temp / "gone", std::string(kJobId), "DOWNLOADING");
  gone.bytes = 20;
  write_jobs({bad_id, gone}, true);
  make_part_files("../escape");
  make_part_files(kJobId);
  const auto jobs = store.with([](download::DownloadState& state) -> Result<std::vector<Job>> {
    return state.snapshot->jobs;
  });
  ASSERT_TRUE(jobs);
  EXPECT_EQ(jobs->at(0).bytes, 10u);
  EXPECT_EQ(jobs->at(1).state, "PAUSED");
  EXPECT_EQ(jobs->at(1).bytes, 20u);
  // These lie in the save folder under the same id, and must not be taken for those of the job
  // whose folder is gone.
  EXPECT_EQ(part_files_left(kJobId), 3u);
}

TEST_F(DownloadState, recovery_runs_once_per_process) {
  write_jobs({job_in(save_folder(), std::string(kJobId), "PAUSED")}, true);
  // The first use loads and recovers, then this callback sets the job to DOWNLOADING in memory. A
  // second recovery would turn it back to PAUSED.
  ASSERT_TRUE(store.with([](download::DownloadState& state) -> Status {
    state.snapshot->jobs[0].state = std::string(job_state::kDownloading);
    return {};
  }));
  const auto state = store.with(
      [](download::DownloadState& s) -> Result<std::string> { return s.snapshot->jobs[0].state; });
  EXPECT_EQ(state.value(), "DOWNLOADING");
}

TEST_F(DownloadState, links_are_dropped_from_the_file_unless_remembered) {
  Job job = job_in(save_folder(), std::string(kJobId), "PAUSED");
  job.audioUrl = "https://media.example/a.m4a";
  job.source = selection_of(job.url, "720P");
  ASSERT_TRUE(save_jobs({job}, false));
  const auto stored = read_snapshot(read_file(state_file()));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->jobs[0].url, "");
  EXPECT_EQ(stored->jobs[0].audioUrl, std::nullopt);
  EXPECT_EQ(stored->jobs[0].source, std::nullopt);
  EXPECT_EQ(snapshot()->jobs[0], job) << "memory keeps the links";
  ASSERT_TRUE(save_jobs({job}, true));
  EXPECT_EQ(read_snapshot(read_file(state_file()))->jobs[0], job);
}

TEST_F(DownloadState, a_failed_save_keeps_the_change_in_memory) {
  // Loads the state first; otherwise the folder put in the file's place below would already stand
  // in the way of the load.
  ASSERT_TRUE(snapshot());
  // A folder in the file's place makes the replacing move fail.
  stdfs::create_directories(state_file() / "blocker");
  const auto refused = save_jobs({job_in(save_folder(), std::string(kJobId), "PAUSED")}, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, fs::kAtomicSaveFailed);
  EXPECT_EQ(snapshot()->jobs.size(), 1u);
  stdfs::remove_all(state_file());
  // With the folder out of the way, a save that changes nothing itself writes the job kept from
  // the failed one.
  ASSERT_TRUE(saved([](download::DownloadState& s) -> Status {
    store_download_state(s);
    return {};
  }));
  EXPECT_EQ(read_snapshot(read_file(state_file()))->jobs.size(), 1u);
}

TEST_F(DownloadState, a_change_that_throws_leaves_the_state_busy_for_good) {
  // The exception does not leave `with`; it comes back as the busy error, and later uses get the
  // same answer even when their callback is harmless.
  const auto thrown = store.with(
      [](download::DownloadState&) -> Status { throw std::runtime_error("unexpected"); });
  EXPECT_EQ(thrown.error().message, kDownloadQueueBusy);
  const auto later = store.with([](download::DownloadState&) -> Status { return {}; });
  EXPECT_EQ(later.error().message, kDownloadQueueBusy);
  // Has no status to check; the test passes if the call returns without throwing on the busy
  // state.
  store.release_download_slot();
}

TEST_F(DownloadState, releasing_a_slot_never_goes_below_zero) {
  // Releases a slot when none was taken, on a store that has not been used yet.
  store.release_download_slot();
  ASSERT_TRUE(store.with([](download::DownloadState& state) -> Status {
    state.active_downloads = 1;
    return {};
  }));
  // Two releases against one taken slot: the first brings 1 to 0, the second must leave it there.
  store.release_download_slot();
  store.release_download_slot();
  const auto count = store.with([](download::DownloadState& state) -> Result<std::uint64_t> {
    return state.active_downloads;
  });
  EXPECT_EQ(count.value(), 0u);
}

TEST_F(DownloadState, download_folder_check_drops_a_verbatim_drive_prefix_only) {
  // An ordinary existing folder comes back unchanged, a path starting with `\\?\UNC\` is refused,
  // and a folder that does not exist has its own message.
  EXPECT_EQ(check_download_folder(save_folder().string(), policy).value(), save_folder().string());
  EXPECT_FALSE(check_download_folder("\\\\?\\UNC\\server\\share", policy));
  EXPECT_EQ(check_download_folder((temp / "none").string(), policy).error().message,
            shell::kSaveFolderMissing);
}

} // namespace
} // namespace kavro::download::testing

/*
 * Tests the job functions beneath the commands, called directly on the fixture's store: creating a
 * job, choosing its path, controlling it, clearing the list and checking a name. Changes that go
 * through `saved` return only once the state is on disk, so the next step sees them settled. A
 * recording runner takes the place of the download and can be held, which lets a test look at a
 * job whose task is still registered. Tests that hold it must release it and wait for `ended`
 * before they go on to steps that need the task gone.
 */
#include "core/async/notify.hpp"
#include "core/uuid.hpp"
#include "download/jobs/job_control.hpp"
#include "download/media/verification.hpp"
#include "tests/core/async/support.hpp"
#include "tests/download/download_fixture.hpp"

#include <gtest/gtest.h>
#include <set>
#include <vector>

namespace kavro::download::testing {
namespace {

namespace stdfs = std::filesystem;
using async::testing::block_on;

class DownloadJobs : public DownloadStateFixture {
protected:
  void SetUp() override {
    DownloadStateFixture::SetUp();
    // Without a save folder there would be nothing to build a job's path from, so it is settled
    // before each test.
    ASSERT_TRUE(settle(settings_with_folder()));
  }
  DownloadSettings settings_with_folder() const {
    DownloadSettings settings;
    settings.folder = save_folder().string();
    return settings;
  }
  // The format is webm even for links that end in ".mp4", so a path ending in ".mp4" shows that
  // the link's own extension won.
  static JobRequest request(std::string link, std::string title = "clip") {
    JobRequest request;
    request.url = link;
    request.checked_url = url::Url::parse(link).value();
    request.title = std::move(title);
    request.platform = "web";
    request.format = "webm";
    return request;
  }
  Result<std::string> create(const JobRequest& request) {
    return saved(
        [&](download::DownloadState& state) { return create_download_job(state, request); });
  }
  Status settle(DownloadSettings settings) {
    return block_on(runtime, apply_download_settings(store, std::move(settings)));
  }
  // Returns a copy, so it stays valid after the store is let go. The id must be in the list,
  // because the lookup's result is dereferenced unchecked.
  Job job(const std::string& id) {
    return store
        .with([&](download::DownloadState& state) -> Result<Job> {
          return *find_job(*state.snapshot, id);
        })
        .value();
  }
  // Bypasses the rules for actions, to put a job into a state that would otherwise take a real
  // download to reach.
  void set_job(const std::string& id, const std::function<void(Job&)>& change) {
    ASSERT_TRUE(saved([&](download::DownloadState& state) -> Status {
      change(*find_job(*state.snapshot, id));
      store_download_state(state);
      return {};
    }));
  }
  Status control(const std::string& id, std::string action, JobControlSettings settings = {}) {
    return block_on(runtime, control_download_job(store, id, std::move(action), runner, settings));
  }

  // A runner that records its start and ends the run as the real one does: by leaving the table.
  JobRunner runner = [this](async::JobGuard task) -> boost::asio::awaitable<void> {
    {
      // The lock has its own block so that it is not held across the wait below, where the test's
      // thread may need it.
      std::lock_guard lock(mutex);
      started.push_back(task.id());
    }
    if (hold_runs)
      co_await release.notified();
    // The task leaves the table before `ended` is signalled, so a test woken by the signal does
    // not get ahead of that call.
    end_job_task(store, std::move(task));
    ended.notify_one();
  };
  std::mutex mutex;
  std::vector<std::string> started;
  std::atomic<bool> hold_runs{false};
  async::Notify release;
  async::Notify ended;
};

TEST_F(DownloadJobs, one_job_per_active_link_and_names_no_other_job_holds) {
  const auto first = create(request("https://media.example/v.mp4"));
  ASSERT_TRUE(first) << first.error().message;
  // The first job is still waiting, so the same link gives back its id and no second job is made.
  EXPECT_EQ(create(request("https://media.example/v.mp4")).value(), *first);
  const Job made = job(*first);
  EXPECT_EQ(made.state, "WAITING");
  EXPECT_EQ(made.path, (save_folder() / "clip.mp4").string()) << "the path names the container";
  EXPECT_TRUE(Uuid::parse(made.id));
  EXPECT_TRUE(made.createdAt.ends_with("+00:00"));

  // This link has no extension, so the format decides. "clip.webm" does not clash with the first
  // job's "clip.mp4", and no number is added.
  const auto second = create(request("https://media.example/other"));
  ASSERT_TRUE(second);
  EXPECT_EQ(job(*second).path, (save_folder() / "clip.webm").string());
  // Now "clip.webm" is held by the second job, so the name gets " (1)". No file exists on disk;
  // the names come from the job list alone.
  const auto third = create(request("https://media.example/other.webm"));
  EXPECT_EQ(job(*third).path, (save_folder() / "clip (1).webm").string());
  set_job(*third, [](Job& j) { j.state = "CANCELLED"; });
  const auto fourth = create(request("https://media.example/again.webm"));
  EXPECT_EQ(job(*fourth).path, (save_folder() / "clip (1).webm").string())
      << "a cancelled job's name is free";

  // A completed job no longer stands for its link, so the same link starts a new one.
  set_job(*first, [](Job& j) { j.state = "COMPLETED"; });
  EXPECT_NE(create(request("https://media.example/v.mp4")).value(), *first);
}

TEST_F(DownloadJobs, the_extension_comes_from_the_flags_the_path_or_the_format) {
  struct Case {
    std::string link;
    std::optional<std::string> format;
    bool hls;
    Result<std::string> extension;
  };
  // The hls flag beats both other sources and gives mp4. Next comes the extension in the link, in
  // either letter case, and last the format, which must be lower case: "MP4" is refused where
  // "mov" is taken.
  const std::vector<Case> cases = {
      {"https://m.example/a.MP4", "webm", false, std::string("mp4")},
      {"https://m.example/a.m3u8", std::nullopt, false, std::string("hls")},
      {"https://m.example/a", "mov", false, std::string("mov")},
      {"https://m.example/b", "MP4", false, fail(kChooseMediaLink)},
      {"https://m.example/c", std::nullopt, false, fail(kChooseMediaLink)},
      {"https://m.example/a.webm", "webm", true, std::string("mp4")},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A title of its own for each case keeps earlier jobs from influencing the name.
    JobRequest r = request(c.link, "t" + std::to_string(n++));
    r.format = c.format;
    r.hls = c.hls;
    const auto id = create(r);
    if (!c.extension) {
      EXPECT_EQ(id, fail(c.extension.error().message)) << c.link;
      continue;
    }
    ASSERT_TRUE(id) << c.link << ": " << id.error().message;
    EXPECT_TRUE(job(*id).path.ends_with("." + *c.extension)) << c.link;
  }
}

TEST_F(DownloadJobs, overwriting_needs_the_file_and_refuses_an_active_holder) {
  JobRequest r = request("https://m.example/a.mp4");
  r.overwrite = true;
  EXPECT_EQ(create(r), fail(kOverwriteTargetGone));
  write_file(save_folder() / "clip.mp4", "old");
  const auto first = create(r);
  ASSERT_TRUE(first);
  // The job keeps what the check reports about the file at the moment of creation.
  EXPECT_EQ(job(*first).overwriteOriginal, check_overwrite_target(save_folder() / "clip.mp4"));
  // A different link is needed here: the same one would return the first job's id before the clash
  // over the path could show.
  r.url = "https://m.example/b.mp4";
  EXPECT_EQ(create(r), fail(kFileBeingDownloaded));
  set_job(*first, [](Job& j) { j.state = "COMPLETED"; });
  EXPECT_TRUE(create(r));
}

TEST_F(DownloadJobs, the_list_holds_two_hundred_jobs) {
  ASSERT_TRUE(store.with([&](download::DownloadState& state) -> Status {
    // 199 finished jobs go straight into memory. The next create makes 200 and is accepted, the
    // one after it is refused, so finished jobs count towards the limit too.
    for (int i = 0; i < 199; ++i)
      state.snapshot->jobs.push_back(job_in(save_folder(), std::to_string(i), "COMPLETED"));
    return {};
  }));
  EXPECT_TRUE(create(request("https://m.example/a.mp4")));
  EXPECT_EQ(create(request("https://m.example/b.mp4")), fail(kTooManyJobs));
}

TEST_F(DownloadJobs, actions_by_state) {
  struct Case {
    std::string state;
    bool resumable;
    bool hls;
    std::string action;
    Status expected;
    std::string after;
  };
  const std::vector<Case> cases = {
      {"FAILED", true, false, "pause", {}, "PAUSED"},
      {"DOWNLOADING", true, true, "pause", fail(kPauseUnsupported), "DOWNLOADING"},
      {"COMPLETED", true, false, "pause", {}, "COMPLETED"},
      {"PAUSED", true, false, "resume", {}, "WAITING"},
      {"FAILED", false, false, "retry", {}, "WAITING"},
      {"COMPLETED", false, false, "retry", fail(kJobCannotContinue), "COMPLETED"},
      {"CANCELLED", false, false, "resume", fail(kJobCannotContinue), "CANCELLED"},
      {"PAUSED", false, false, "cancel", {}, "CANCELLED"},
      {"COMPLETED", false, false, "cancel", fail(kCompletedNotCancelled), "COMPLETED"},
      {"PAUSED", false, false, "stop", fail(kUnknownJobAction), "PAUSED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state + " " + c.action);
    const std::string id = Uuid::new_v4().to_string();
    Job j = job_in(save_folder(), id, c.state);
    j.resumeSupported = c.resumable;
    j.hls = c.hls;
    ASSERT_TRUE(store.with([&](download::DownloadState& state) -> Status {
      state.snapshot->jobs.push_back(j);
      return {};
    }));
    EXPECT_EQ(control(id, c.action), c.expected);
    EXPECT_EQ(job(id).state, c.after);
  }
  // The form of the id is checked before the lookup, and the lookup comes before the action:
  // "stop" on an absent job reports the job as missing, while the table above gets the unknown
  // action for a present one.
  EXPECT_EQ(control("not-a-uuid", "pause"), fail(kInvalidJobId));
  EXPECT_EQ(control(Uuid::new_v4().to_string(), "stop"), fail(kJobMissing));
}

TEST_F(DownloadJobs, resume_waits_for_the_stopping_task_and_starts_one_task) {
  hold_runs = true;
  const std::string id = create(request("https://m.example/a.mp4")).value();
  // A job must support resuming before it can be paused.
  set_job(id, [](Job& j) { j.resumeSupported = true; });
  start_job_task(store, id, runner, runtime);
  // The second start finds the id in the table and runs nothing, which the count at the end
  // confirms.
  start_job_task(store, id, runner, runtime);
  ASSERT_TRUE(control(id, "pause"));
  // The pause has returned but the held run is still registered. A second run now would write the
  // same part file.
  EXPECT_EQ(control(id, "resume"), fail(kJobStillStopping));
  release.notify_one();
  block_on(runtime, ended.notified());
  // Waits on the table itself, because that is what the resume looks at when it decides whether
  // the old task is still stopping.
  while (is_job_task_registered(store, id).value())
    std::this_thread::yield();
  // Must come before the resume, or the new run would wait for a release that nobody sends.
  hold_runs = false;
  ASSERT_TRUE(control(id, "resume"));
  block_on(runtime, ended.notified());
  std::lock_guard lock(mutex);
  // Two entries from three attempts: one for the two starts together and one for the resume.
  EXPECT_EQ(started, (std::vector<std::string>{id, id}));
}

TEST_F(DownloadJobs, cancel_removes_the_part_file_only_once_the_task_ended) {
  hold_runs = true;
  const std::string id = create(request("https://m.example/a.mp4")).value();
  start_job_task(store, id, runner, runtime);
  for (const std::string& name : part_file_names(id))
    write_file(save_folder() / name, "partial");
  JobControlSettings quick;
  // Short enough that the cancel stops waiting for the held task. It still succeeds, but leaves
  // the part file alone.
  quick.task_end_limit = std::chrono::milliseconds(3);
  ASSERT_TRUE(control(id, "cancel", quick));
  EXPECT_TRUE(stdfs::exists(save_folder() / part_file_name(id))) << "the task still writes it";
  release.notify_one();
  block_on(runtime, ended.notified());
  while (is_job_task_registered(store, id).value())
    std::this_thread::yield();
  // Sets the state back by hand, so the second cancel acts on a paused job that has no task.
  set_job(id, [](Job& j) { j.state = "PAUSED"; });
  ASSERT_TRUE(control(id, "cancel", quick));
  EXPECT_FALSE(stdfs::exists(save_folder() / part_file_name(id)));
  // Cancelling removes the main part file but keeps the input part file; a retry removes every
  // name in the list.
  EXPECT_TRUE(stdfs::exists(save_folder() / input_part_file_name(id)));
}

TEST_F(DownloadJobs, retry_removes_the_part_files_and_resets_progress_after_checking_the_folder) {
  const std::string id = create(request("https://m.example/a.mp4")).value();
  set_job(id, [](Job& j) {
    j.state = "FAILED";
    j.bytes = 10;
    j.total = 20;
    j.etag = "\"e\"";
  });
  for (const std::string& name : part_file_names(id))
    write_file(save_folder() / name, "partial");
  ASSERT_TRUE(control(id, "retry"));
  // The retry also starts a run, so its end is awaited before the files and the job are looked at.
  block_on(runtime, ended.notified());
  for (const std::string& name : part_file_names(id))
    EXPECT_FALSE(stdfs::exists(save_folder() / name)) << name;
  const Job after = job(id);
  EXPECT_EQ(after.bytes, 0u);
  EXPECT_EQ(after.total, std::nullopt);
  EXPECT_EQ(after.etag, std::nullopt);

  // The folder is checked before the reset, so a job whose folder is gone keeps its FAILED state
  // and its part files are not touched first.
  set_job(id, [&](Job& j) {
    j.state = "FAILED";
    j.path = (temp / "gone" / "a.mp4").string();
  });
  EXPECT_EQ(control(id, "retry"), fail(shell::kSaveFolderMissing));
  EXPECT_EQ(job(id).state, "FAILED") << "a refused retry changes nothing";
}

TEST_F(DownloadJobs, clear_settings_and_name_test) {
  hold_runs = true;
  const std::string running = create(request("https://m.example/a.mp4")).value();
  const std::string idle = create(request("https://m.example/b.mp4")).value();
  start_job_task(store, running, runner, runtime);
  // Only the job with a registered task survives. The other is still WAITING, so it is the task
  // and not the state that protects a job here.
  ASSERT_TRUE(block_on(runtime, clear_stored_download_jobs(store)));
  const auto left = store.with([](download::DownloadState& state) -> Result<std::size_t> {
    return state.snapshot->jobs.size();
  });
  EXPECT_EQ(left.value(), 1u);
  EXPECT_EQ(job(running).id, running);
  static_cast<void>(idle);
  release.notify_one();
  block_on(runtime, ended.notified());

  DownloadSettings settings = settings_with_folder();
  // The values just outside the accepted range of 1 to 2.
  for (std::uint64_t bad : {0u, 3u}) {
    settings.maxConcurrency = bad;
    EXPECT_EQ(settle(settings), fail(kConcurrencyOutOfRange));
  }
  EXPECT_EQ(download_name_exists(store, "clip", "MP4"), fail(kInvalidSaveFormat));
  EXPECT_FALSE(download_name_exists(store, "clip", "mp4").value());
  // A folder of that name also counts as taken, since a file could not be saved there.
  stdfs::create_directory(save_folder() / "clip.mp4");
  EXPECT_TRUE(download_name_exists(store, "clip", "mp4").value());
  settings.maxConcurrency = 1;
  settings.folder = "";
  ASSERT_TRUE(settle(settings));
  // There is no value() here, unlike above: the call itself must fail, which is not the same as
  // answering that the name is free.
  EXPECT_FALSE(download_name_exists(store, "clip", "mp4"));
}

} // namespace
} // namespace kavro::download::testing

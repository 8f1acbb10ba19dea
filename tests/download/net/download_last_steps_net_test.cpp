// A run's last steps against a stop or a new run that comes at the worst moment. The blocking
// pools are held at exact points of the run: the job's runtime's pool, where every change of the
// download state and every file step of the run waits its turn, and the pool of the state file's
// writer, where every save the run waits for is written. A pause or cancel that lands while the
// placement waits for a thread either stops the job before its file is placed or finds it done;
// a retry that comes right after a failed run's end starts from a folder the old run has left.
#include "core/crypto.hpp"
#include "core/fs/write_in_place.hpp"
#include "tests/download/net/download_net_fixture.hpp"

#include <atomic>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <string>

namespace kavro::download {
namespace {

namespace stdfs = std::filesystem;
using async::testing::block_on;
using async::testing::BlockingPoolHold;
using kavro::testing::eventually;
using kavro::testing::read_file;
using testing::MediaOrigin;

// A disk whose second write waits until the test lets it go, then lands, or fails as a full disk
// does.
struct GatedDisk {
  explicit GatedDisk(bool fails) : fails(fails) {}

  fs::PieceWrite write() {
    return [this](int fd, std::string_view piece) -> Status {
      {
        std::unique_lock lock(mutex);
        if (++calls == 2) {
          holding = true;
          changed.notify_all();
          changed.wait(lock, [this] { return released; });
          if (fails)
            return fail(std::string("No space left on device"));
        }
      }
      return fs::write_all(fd, piece);
    };
  }
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
  bool is_holding() {
    std::lock_guard lock(mutex);
    return holding;
  }

  const bool fails;
  std::mutex mutex;
  std::condition_variable changed;
  int calls = 0;
  bool holding = false;
  bool released = false;
};

class DownloadLastSteps : public testing::DownloadNetFixture {
protected:
  void SetUp() override {
    DownloadNetFixture::SetUp();
    if (IsSkipped())
      return;
    clip = make_origin_clip();
    ASSERT_GT(clip.size(), 1000u);
  }
  void TearDown() override {
    // A failed case must not leave a pool or a disk held for the runtimes' end.
    steps.reset();
    saves.reset();
    failing_disk.release();
    slow_disk.release();
  }

  // The settings with `change` made.
  std::shared_ptr<const RunnerSettings>
  changed_settings(const std::function<void(RunnerSettings&)>& change) const {
    auto changed = std::make_shared<RunnerSettings>(*settings);
    change(*changed);
    return changed;
  }
  // Pieces of at most 256 bytes, the second one through `disk`.
  JobRunner gated_runner(GatedDisk& disk) {
    return make_job_runner(service.media_context, changed_settings([&disk](RunnerSettings& gated) {
                             gated.network.buffer_size = 256;
                             gated.stream.writing.write = disk.write();
                           }));
  }
  // The job's last step (the placement, the COMPLETED mark, the hand-over to the library) waits
  // for a blocking thread: the pool is held right before the run hands it over.
  JobRunner pool_held_before_the_last_step() {
    return make_job_runner(service.media_context, changed_settings([this](RunnerSettings& held) {
                             held.before_last_step = [this] {
                               steps.emplace(runtime);
                               last_step_waits = true;
                             };
                           }));
  }

  bool has_task(const Job& job) { return is_job_task_registered(store, job.id).value(); }

  std::string clip;
  // Every thread of the job's runtime's blocking pool, and of the state file writer's.
  std::optional<BlockingPoolHold> steps;
  std::optional<BlockingPoolHold> saves;
  std::atomic<bool> last_step_waits{false};
  GatedDisk failing_disk{true};
  GatedDisk slow_disk{false};
  // Where a command runs when it must not wait for the job's pool.
  async::Runtime elsewhere{async::RuntimeOptions{.threads = 2, .blocking_threads = 2}};
};

// The placement waits for a blocking thread; the command comes meanwhile, either from a runtime
// whose threads are free (it lands first, so the placement must find the job stopped) or from the
// job's own runtime (its change waits beside the placement, and either may come first). Whatever
// the order, a stopped job has placed nothing and a completed one is in place and in the library.
TEST_F(DownloadLastSteps, a_stop_during_the_placement_stops_the_job_or_finds_it_done) {
  struct Case {
    std::string name;
    std::string_view action;
    bool merged;
    // The command's change runs while the placement still waits.
    bool lands_first;
  };
  const Case cases[] = {
      {"pause-first", job_action::kPause, false, true},
      {"cancel-first", job_action::kCancel, false, true},
      {"cancel-merged-first", job_action::kCancel, true, true},
      {"pause-beside", job_action::kPause, false, false},
      {"cancel-beside", job_action::kCancel, false, false},
  };
  const MediaOrigin origin(temp.path(), root(), json::Value::array());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    last_step_waits = false;
    Job job = new_job(origin.base() + "/clip.mp4", c.name + ".mp4");
    if (c.merged)
      job.source = testing::selection_of(job.url, "360p");
    const JobRunner runner = pool_held_before_the_last_step();
    auto task = async::spawn(runtime, runner(add_job(job)));
    ASSERT_TRUE(eventually([&] { return last_step_waits || task.is_finished(); }));
    ASSERT_FALSE(task.is_finished()) << stored_job(job.id).error.value_or("");

    const JobControlSettings control{.task_end_limit = kavro::testing::kHang};
    auto command =
        async::spawn(c.lands_first ? elsewhere : runtime,
                     control_download_job(store, job.id, std::string(c.action), runner, control));
    const std::string stopped_state(c.action == job_action::kPause ? job_state::kPaused
                                                                   : job_state::kCancelled);
    if (c.lands_first)
      ASSERT_TRUE(eventually([&] { return stored_job(job.id).state == stopped_state; }));
    steps.reset();
    const Result<Status> answered = block_on(runtime, command.join());
    ASSERT_TRUE(answered) << answered.error().message;
    EXPECT_TRUE(block_on(runtime, task.join()));

    const Job done = stored_job(job.id);
    std::lock_guard lock(imports_mutex);
    if (done.state == job_state::kCompleted) {
      EXPECT_FALSE(c.lands_first) << "a stop that came first was overrun";
      ASSERT_TRUE(stdfs::exists(job.path));
      if (!c.merged)
        EXPECT_EQ(read_file(job.path), clip);
      EXPECT_EQ(imports, std::vector<std::string>{job.path + " VIDEO_DOWNLOAD"});
      // A finished job stays finished: pausing it changes nothing, cancelling it is refused.
      if (c.action == job_action::kCancel)
        EXPECT_EQ(*answered, fail(kCompletedNotCancelled));
      else
        EXPECT_TRUE(*answered) << answered->error().message;
    } else {
      EXPECT_EQ(done.state, stopped_state) << done.error.value_or("");
      EXPECT_TRUE(*answered) << answered->error().message;
      EXPECT_FALSE(stdfs::exists(job.path)) << "a stopped job placed its file";
      EXPECT_EQ(imports, std::vector<std::string>{});
      // A paused direct download keeps its part file for the resume; a cancel leaves nothing.
      const std::vector<std::string> kept = c.action == job_action::kPause
                                                ? std::vector<std::string>{part_file_name(job.id)}
                                                : std::vector<std::string>{};
      EXPECT_EQ(part_files_left(job), kept);
    }
    imports.clear();
  }
}

// The old run fails on a full disk and cannot be resumed, so its end removes its part files. A
// retry that the page sends as soon as the run's place is given back starts a new run, which
// opens a part file of the same name; whatever the old run still does once its end is saved waits
// while the new run writes, and must not touch that file: the new run ends with the origin's file.
TEST_F(DownloadLastSteps, a_retry_right_after_a_failed_run_ends_with_the_origins_file) {
  // The first answer carries no validator, so the failed run cannot be resumed and its end
  // removes its part files; the retry's answer is the plain file.
  const MediaOrigin origin(
      temp.path(), root(),
      json::Value::array({{{"path", "/clip.mp4"},
                           {"times", 1},
                           {"headers", {{"ETag", nullptr}, {"Last-Modified", nullptr}}}}}));
  const Job job = new_job(origin.base() + "/clip.mp4", "retried.mp4");
  auto old_run = async::spawn(runtime, gated_runner(failing_disk)(add_job(job)));
  ASSERT_TRUE(eventually([&] { return failing_disk.is_holding() || old_run.is_finished(); }));
  ASSERT_FALSE(old_run.is_finished()) << stored_job(job.id).error.value_or("");

  // Every step of the old run's end in turn, each one let through alone: the record of its
  // failure, its save, the run's end (where its place in the table goes), and that end's save.
  steps.emplace(runtime);
  saves.emplace(DownloadStateFixture::runtime);
  failing_disk.release();
  steps.reset();
  ASSERT_TRUE(eventually([&] { return stored_job(job.id).state == job_state::kFailed; }));
  steps.emplace(runtime);
  saves.reset();
  saves.emplace(DownloadStateFixture::runtime);
  steps.reset();
  ASSERT_TRUE(eventually([&] { return !has_task(job); }));
  EXPECT_EQ(stored_job(job.id).error, std::string(kDiskNotWritable));
  steps.emplace(runtime);
  saves.reset();

  // The end is saved; whatever the old run still does waits for a blocking thread. The retry
  // comes from a runtime of its own and its run opens the part file.
  const JobRunner retry_runner = gated_runner(slow_disk);
  const Status retried =
      block_on(elsewhere,
               control_download_job(store, job.id, std::string(job_action::kRetry), retry_runner));
  ASSERT_TRUE(retried) << retried.error().message;
  ASSERT_TRUE(eventually([&] { return slow_disk.is_holding() || !has_task(job); }));
  ASSERT_TRUE(slow_disk.is_holding()) << stored_job(job.id).error.value_or("");
  // The old run finishes whatever it had left, then the new one goes on writing.
  steps.reset();
  EXPECT_TRUE(block_on(runtime, old_run.join()));
  slow_disk.release();
  ASSERT_TRUE(eventually([&] { return !has_task(job); }));

  const Job done = stored_job(job.id);
  ASSERT_EQ(done.state, job_state::kCompleted) << done.error.value_or("");
  EXPECT_EQ(crypto::sha256_hex(read_file(job.path)), crypto::sha256_hex(clip));
  EXPECT_EQ(part_files_left(job), std::vector<std::string>{});
}

} // namespace
} // namespace kavro::download

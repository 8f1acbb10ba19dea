// A pause that lands while the disk still holds pieces of the body, and a resume right after it:
// the resumed run starts from the part file as it stands once those pieces are in, so the placed
// file is the origin's, byte for byte.
#include "core/crypto.hpp"
#include "core/fs/write_in_place.hpp"
#include "tests/download/net/download_net_fixture.hpp"
#include "tests/support/open_descriptors.hpp"

#include <atomic>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <string>

namespace kavro::download {
namespace {

using async::testing::block_on;
using kavro::testing::eventually;
using kavro::testing::read_file;
using kavro::testing::write_file;
using testing::MediaOrigin;

// The slow disk of a USB stick or a network folder: its second write is held until the test
// releases it, and then lands only while another descriptor is open on the file. A run that
// waits for its pieces still holds the file, so the piece lands at once; a piece its run left
// behind lands late, once a resumed run has opened the file. Every other write goes through.
struct LateDisk {
  std::mutex mutex;
  std::condition_variable changed;
  int calls = 0;
  bool holding = false;
  bool released = false;
  bool landed = false;
  // The test ends: nothing waits any more.
  std::atomic<bool> ending{false};

  fs::PieceWrite write() {
    return [this](int fd, std::string_view piece) {
      bool held = false;
      {
        std::unique_lock lock(mutex);
        held = ++calls == 2;
        if (held) {
          holding = true;
          changed.wait(lock, [this] { return released; });
        }
      }
      if (held)
        static_cast<void>(eventually([&] {
          return kavro::testing::descriptors_open_on("/proc/self/fd/" + std::to_string(fd)) > 1 ||
                 ending.load();
        }));
      Status written = fs::write_all(fd, piece);
      if (held) {
        std::lock_guard lock(mutex);
        landed = true;
      }
      return written;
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
  bool has_landed() {
    std::lock_guard lock(mutex);
    return landed;
  }
};

// A resume as the page sends it again and again: refused while the paused run is still
// stopping, retried as soon as the running-job table changes.
boost::asio::awaitable<Status> resume_as_soon_as_allowed(DownloadStateStore& store, std::string id,
                                                         JobRunner runner) {
  for (;;) {
    auto released = store.releases();
    Status resumed =
        co_await control_download_job(store, id, std::string(job_action::kResume), runner);
    if (resumed || resumed.error().message != kJobStillStopping)
      co_return resumed;
    static_cast<void>(co_await released.changed());
  }
}

class DownloadQuickResume : public testing::DownloadNetFixture {
protected:
  void SetUp() override {
    DownloadNetFixture::SetUp();
    if (IsSkipped())
      return;
    // Long enough for many pieces, so that the held one lies mid-body; its index first, so that
    // the probe, which reads the start, passes a file whose middle is out of place.
    run_tool({"-v", "error", "-f", "lavfi", "-i", "testsrc=duration=4:size=320x240:rate=25", "-c:v",
              "mpeg4", "-q:v", "2", "-movflags", "+faststart", (root() / "long.mp4").string()});
    origin_bytes = read_file(root() / "long.mp4");
    ASSERT_GT(origin_bytes.size(), 100u * 1024);
    auto held = std::make_shared<RunnerSettings>(*settings);
    // Pieces of at most 16 KiB, one in flight at a time: the held one lies mid-body, and it is
    // exactly what is on its way to the disk when the pause comes.
    held->network.buffer_size = 16 * 1024;
    held->stream.writing.depth = 1;
    held->stream.writing.write = disk.write();
    runner = make_job_runner(service.media_context, held);
  }
  void TearDown() override {
    // A failed case must not leave the writer held for the runtime's end.
    disk.ending = true;
    disk.release();
  }

  Status control(std::string_view action) {
    return block_on(runtime, control_download_job(store, job.id, std::string(action), runner));
  }
  bool has_task() { return is_job_task_registered(store, job.id).value(); }

  std::string origin_bytes;
  LateDisk disk;
  JobRunner runner;
  Job job;
};

TEST_F(DownloadQuickResume, a_resume_right_after_a_pause_places_the_origins_bytes) {
  const MediaOrigin origin(temp.path(), root(),
                           json::Value::array({{{"path", "/long.mp4"}, {"etag", "\"v1\""}}}));
  // A paused job with the first bytes on disk: its run appends, as every resumed run does.
  job = new_job(origin.base() + "/long.mp4", "long.mp4", std::string(job_state::kPaused));
  job.etag = "\"v1\"";
  job.resumeSupported = true;
  job.bytes = 1000;
  write_file(part_of(job), origin_bytes.substr(0, 1000));
  ASSERT_TRUE(saved([&](DownloadState& state) -> Status {
    state.snapshot->jobs.push_back(job);
    store_download_state(state);
    return {};
  }));

  ASSERT_TRUE(control(job_action::kResume));
  ASSERT_TRUE(eventually([&] { return disk.is_holding() || !has_task(); }));
  ASSERT_TRUE(disk.is_holding()) << stored_job(job.id).state << " "
                                 << stored_job(job.id).error.value_or("");
  ASSERT_TRUE(control(job_action::kPause));
  // The disk may land the held piece from now on, as long as something else holds the file.
  disk.release();
  const Status resumed = block_on(runtime, resume_as_soon_as_allowed(store, job.id, runner));
  ASSERT_TRUE(resumed) << resumed.error().message;
  ASSERT_TRUE(eventually([&] { return !has_task(); }));
  EXPECT_TRUE(disk.has_landed());
  const Job done = stored_job(job.id);
  ASSERT_EQ(done.state, job_state::kCompleted) << done.error.value_or("");
  EXPECT_EQ(crypto::sha256_hex(read_file(job.path)), crypto::sha256_hex(origin_bytes));
}

} // namespace
} // namespace kavro::download

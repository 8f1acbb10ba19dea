/*
 * Runs response bodies into a real part file and checks what is returned, what lands on disk and
 * what the job's saved record says. Each streaming test starts from one stored job and an open,
 * empty file; the stream writes pieces to that descriptor and, as the clock moves or the body
 * ends, records bytes and speed in the store. Time is supplied by the test, frozen or stepping at
 * each reading, so whether a progress record is made does not depend on the machine's speed. The
 * last tests cover the free-space check and the recognition of video files by their first bytes.
 */
#include "core/async/manual_time.hpp"
#include "core/async/task.hpp"
#include "core/fs/atomic_save.hpp"
#include "core/fs/write_in_place.hpp"
#include "download/media/part_file.hpp"
#include "shell/path_policy.hpp"
#include "tests/core/async/support.hpp"
#include "tests/download/channel_body.hpp"
#include "tests/download/download_fixture.hpp"
#include "tests/support/unwritable_folder.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <mutex>
#include <unistd.h>
#include <vector>

namespace kavro::download::testing {
namespace {

namespace stdfs = std::filesystem;
using async::testing::block_on;

constexpr std::string_view kStreamJob = "7d3c1f7e-2a4b-4c8d-9e0f-1a2b3c4d5e6f";

// Time that moves on by `step` at every reading, so each chunk appears to take a while; its
// sleeps never end.
class SteppingTime final : public async::TimeSource {
public:
  explicit SteppingTime(std::chrono::milliseconds step) : step_(step) {}
  // The step is added before returning, so two readings in a row are always one step apart.
  // Reading changes the clock, hence the mutable fields, and the lock keeps readings from
  // different threads from losing a step.
  async::Clock::time_point now() const override {
    std::lock_guard lock(mutex_);
    now_ += step_;
    return now_;
  }
  boost::asio::awaitable<void> sleep_until(async::Clock::time_point) const override {
    return still_.sleep_until(async::Clock::time_point::max());
  }

private:
  mutable std::mutex mutex_;
  mutable async::Clock::time_point now_{};
  std::chrono::milliseconds step_;
  async::ManualTime still_{async::ManualTime::Sleeps::wait};
};

// Holds the single job that the streams report to and the descriptor they write to. The tests use
// the descriptor again after a stream has finished, so the stream only borrows it and TearDown
// closes it.
class DownloadPartFile : public DownloadStateFixture {
protected:
  // The base set-up runs first because the folder and the store used below belong to it.
  void SetUp() override {
    DownloadStateFixture::SetUp();
    Job job = job_in(save_folder(), std::string(kStreamJob), "DOWNLOADING");
    ASSERT_TRUE(saved([&](download::DownloadState& state) -> Status {
      state.snapshot->jobs.push_back(job);
      store_download_state(state);
      return {};
    }));
    fd = ::open(part_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
  }
  void TearDown() override { ::close(fd); }

  stdfs::path part_path() const { return save_folder() / part_file_name(kStreamJob); }

  // Replaces whatever descriptor the target carries, which is why callers pass -1. The settings
  // hold only a pointer to the clock, and that is sound here because the call blocks until the
  // stream has ended. Without a write function the pieces go to the file as usual; passing one
  // lets a test make the disk fail.
  Result<std::uint64_t> stream(PartFileStream target, MediaResponse response,
                               const async::TimeSource& time, fs::PieceWrite write = {}) {
    target.fd = fd;
    StreamSettings settings;
    settings.time = &time;
    settings.writing.write = std::move(write);
    return block_on(
        runtime, stream_body_to_part_file(std::move(target), std::move(response), store, settings));
  }

  // Copies the job out while the store is held, so the caller can read it freely afterwards. The
  // job must exist, since the lookup is used without a check.
  Job stored_job() {
    return store
        .with([](download::DownloadState& state) -> Result<Job> {
          return *find_job(*state.snapshot, kStreamJob);
        })
        .value();
  }

  async::ManualTime still{async::ManualTime::Sleeps::wait};
  int fd = -1;
};

// The result counts only the bytes of this body, while the total and the cap also include the
// start: 3 already held plus 5 received meets a total of 8. A body that misses its total fails but
// keeps what was written, even bytes past the total. The cap is checked before a piece is written:
// 1 plus 480 bytes would pass it by one, so only the a is kept.
TEST_F(DownloadPartFile, bodies_end_by_the_size_rules) {
  struct Case {
    std::string name;
    std::uint64_t start;
    std::optional<std::uint64_t> total;
    std::vector<BodyPiece> chunks;
    Result<std::uint64_t> expected;
    std::string kept;
  };
  const std::vector<Case> cases = {
      {"empty body, total 0", 0, 0, {}, 0, ""},
      {"empty body, no total", 7, std::nullopt, {}, 0, ""},
      {"exact total", 3, 8, {std::string("ab"), std::string("cde")}, 5, "abcde"},
      {"one byte short", 0, 6, {std::string("abcde")}, fail(kIncompleteBody), "abcde"},
      {"past the total", 0, 4, {std::string("abcde")}, fail(kIncompleteBody), "abcde"},
      {"read fails",
       0,
       std::nullopt,
       {std::string("ab"), fail("reset")},
       fail(kConnectionBroken),
       "ab"},
      {"cap reached exactly",
       kDownloadSizeCap - 480,
       std::nullopt,
       {std::string(480, 'x')},
       480,
       std::string(480, 'x')},
      {"cap passed by one byte",
       kDownloadSizeCap - 480,
       std::nullopt,
       {std::string("a"), std::string(480, 'x')},
       fail(kOverSizeCap),
       "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Truncating does not move the write position. Without the seek, the next case would write
    // further in and leave a gap of zero bytes at the front.
    ASSERT_EQ(::ftruncate(fd, 0), 0);
    ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
    PartFileStream target{c.total, -1, async::StopToken(), std::string(kStreamJob), c.start};
    EXPECT_EQ(stream(target, response_of(c.chunks), still), c.expected);
    EXPECT_EQ(read_file(part_path()), c.kept);
    // The saved count includes the start, so a body that began at 3 and brought 5 is recorded as
    // 8.
    if (c.expected) {
      EXPECT_EQ(stored_job().bytes, c.start + *c.expected);
    }
  }
}

// The disk refuses the second piece: nothing after it lands, and the answer is the disk's even
// where the body went on to end short or broken, since the refusal came first.
TEST_F(DownloadPartFile, a_piece_the_disk_refuses_ends_the_stream_with_what_came_before_it) {
  struct Case {
    std::string name;
    std::optional<std::uint64_t> total;
    std::vector<BodyPiece> chunks;
  };
  const std::vector<Case> cases = {
      {"a whole body", 9, {std::string("abc"), std::string("def"), std::string("ghi")}},
      {"a body that ends short", 20, {std::string("abc"), std::string("def")}},
      {"a body that breaks after it",
       std::nullopt,
       {std::string("abc"), std::string("def"), fail("reset")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::ftruncate(fd, 0), 0);
    ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
    // The counter starts afresh for each case, so the refused piece is always def and the file
    // must hold just abc.
    int pieces = 0;
    const fs::PieceWrite refuse_second = [&pieces](int file, std::string_view piece) -> Status {
      if (++pieces == 2)
        return fail("No space left on device");
      return fs::write_all(file, piece);
    };
    PartFileStream target{c.total, -1, {}, std::string(kStreamJob), 0};
    // The caller gets the stream's own disk error, not the text the write function returned.
    EXPECT_EQ(stream(target, response_of(c.chunks), still, refuse_second), fail(kDiskNotWritable));
    EXPECT_EQ(read_file(part_path()), "abc");
  }
}

// The clock stands still, so no progress record falls due and the speed stays 0. The end of the
// body must still be recorded, as 10 plus 150, both in memory and in the state file.
TEST_F(DownloadPartFile, a_quick_body_records_only_its_final_bytes) {
  PartFileStream target{std::nullopt, -1, {}, std::string(kStreamJob), 10};
  EXPECT_EQ(stream(target, response_of({std::string(100, 'a'), std::string(50, 'b')}), still),
            150u);
  const Job job = stored_job();
  EXPECT_EQ(job.bytes, 160u);
  EXPECT_EQ(job.speed, 0u);
  EXPECT_EQ(read_snapshot(read_file(state_file()))->jobs.at(0).bytes, 160u);
}

TEST_F(DownloadPartFile, a_slow_body_records_progress_with_its_own_average_speed) {
  // Each look at the clock, one per chunk, moves it 600 ms: the first record comes after the
  // first chunk.
  const SteppingTime slow(std::chrono::milliseconds(600));
  PartFileStream target{5000, -1, {}, std::string(kStreamJob), 4000};
  EXPECT_EQ(stream(target, response_of({std::string(600, 'a'), std::string(400, 'b')}), slow),
            1000u);
  const Job job = stored_job();
  EXPECT_EQ(job.bytes, 5000u);
  EXPECT_EQ(job.total, 5000u);
  EXPECT_GT(job.speed, 0u);
  // With one step per chunk, 600 bytes in 0.6 s is 1000 a second, and 1000 bytes in 1.2 s is about
  // 833. Counting the 4000 bytes held before would give thousands more and break this limit.
  EXPECT_LE(job.speed, 1000u) << "the start offset is not counted";
}

TEST_F(DownloadPartFile, a_record_refused_on_disk_ends_the_stream_and_a_later_one_is_written) {
  const SteppingTime slow(std::chrono::milliseconds(300));
  const std::vector<BodyPiece> chunks = {std::string(600, 'a'), std::string(400, 'b'),
                                         std::string(100, 'c')};
  {
    // The folder is locked only inside this block. The second run needs it writable again, so the
    // block must end before that run starts.
    const kavro::testing::UnwritableFolder locked(state_folder());
    PartFileStream target{std::nullopt, -1, {}, std::string(kStreamJob), 0};
    const auto refused = stream(target, response_of(chunks), slow);
    ASSERT_FALSE(refused);
    // The reason the state could not be saved reaches the caller, rather than a general stream
    // error.
    EXPECT_EQ(refused.error().message, shell::kRuntimeDirNotCreated);
  }
  ASSERT_EQ(::ftruncate(fd, 0), 0);
  ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
  // The same job and store are used again, which shows that a refused record does not block later
  // ones: 600, 400 and 100 bytes end as 1100 on disk.
  PartFileStream target{std::nullopt, -1, {}, std::string(kStreamJob), 0};
  EXPECT_EQ(stream(target, response_of(chunks), slow), 1100u);
  EXPECT_EQ(read_snapshot(read_file(state_file()))->jobs.at(0).bytes, 1100u);
}

// The body is still written and counted, so 10 is returned, but the job that happens to be stored
// keeps its 0 bytes. The stepping clock gives a progress record the chance to appear if the id
// were ignored.
TEST_F(DownloadPartFile, an_empty_job_id_leaves_the_state_alone) {
  PartFileStream target{std::nullopt, -1, {}, "", 0};
  const SteppingTime slow(std::chrono::milliseconds(300));
  EXPECT_EQ(stream(target, response_of({std::string(10, 'a')}), slow), 10u);
  EXPECT_EQ(stored_job().bytes, 0u);
}

// The stream waits on an open body that sends nothing more, with time that never moves: only the
// stop itself can end the wait, and the piece that arrived before it stays written.
TEST_F(DownloadPartFile, a_stop_ends_the_stream_at_once_while_the_server_sends_nothing) {
  async::StopSource stop;
  auto [sender, response] = response_fed_by_test(4);
  ASSERT_TRUE(sender.try_send(std::string("ab")));
  // The descriptor is set here by hand because this test cannot use the stream helper, which would
  // block until the body ended.
  PartFileStream target{std::nullopt, fd, stop.token(), std::string(kStreamJob), 0};
  StreamSettings settings;
  settings.time = &still;
  auto task = async::spawn(
      runtime, stream_body_to_part_file(std::move(target), std::move(response), store, settings));
  // Waits until both bytes are on disk. A stop requested earlier could win against the first piece
  // and leave the file empty.
  ASSERT_TRUE(kavro::testing::eventually([&] { return read_file(part_path()).size() == 2; }));
  stop.request_stop();
  const auto outcome = block_on(runtime, task.join());
  // Two results are nested: the outer says the task could be joined, the inner is the stream's own
  // answer.
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, fail(kTaskStopped));
  EXPECT_EQ(read_file(part_path()), "ab");
  EXPECT_TRUE(still.deadlines().empty()) << "no timer took part";
}

// Free space must cover the need plus the margin, and exactly enough passes: for 100 bytes, margin
// plus 100 is accepted and margin plus 99 is not. The margin is required even when nothing more is
// to be written.
TEST(DownloadDiskChecks, free_space_needs_the_margin) {
  EXPECT_TRUE(free_space_verdict(kFreeSpaceMargin + 100, 100));
  EXPECT_EQ(free_space_verdict(kFreeSpaceMargin + 99, 100), fail(kNotEnoughSpace));
  EXPECT_EQ(free_space_verdict(kFreeSpaceMargin - 1, 0), fail(kNotEnoughSpace));
  // Near the 64-bit limit, need plus margin must not wrap to a small number, or a disk with
  // near_max free would seem to have room. A free size at the limit itself is still accepted.
  const std::uint64_t near_max = std::numeric_limits<std::uint64_t>::max() - 10;
  EXPECT_EQ(free_space_verdict(near_max, near_max), fail(kNotEnoughSpace));
  EXPECT_TRUE(free_space_verdict(std::numeric_limits<std::uint64_t>::max(), near_max));
  EXPECT_EQ(free_space_verdict(std::nullopt, 0), fail(kFreeSpaceUnknown));
  // A bare file name has no folder to measure and is called an invalid location, while a folder
  // that does not exist, in the last check, gives an unknown free size.
  EXPECT_EQ(check_free_space("v.mp4", 0), fail(kSaveLocationInvalid));
  EXPECT_TRUE(check_free_space(stdfs::temp_directory_path() / "v.mp4", 0));
  EXPECT_EQ(check_free_space(stdfs::temp_directory_path() / "v.mp4",
                             std::numeric_limits<std::uint64_t>::max() / 2),
            fail(kNotEnoughSpace));
  EXPECT_EQ(check_free_space("/no/such/folder/v.mp4", 0), fail(kFreeSpaceUnknown));
}

TEST(DownloadDiskChecks, video_signatures) {
  using namespace std::string_literals;
  struct Case {
    std::string bytes;
    bool video;
  };
  // The s suffix keeps the zero bytes, which would end a plain literal at once. The size and the
  // word are separate literals because a hex escape swallows following hex digits, such as the f
  // of ftyp or free. The word is looked for after the first four bytes, so six bytes are too few,
  // and not every box word counts: free is refused where wide is accepted.
  const std::vector<Case> cases = {
      {"\x1A\x45\xDF"s, false},
      {"\x1A\x45\xDF\xA3"s, true},
      {"\x00\x00\x00\x18\x66\x74"s, false},
      {"\x00\x00\x00\x18"s + "ftypisom", true},
      {"\x00\x00\x00\x08"s + "moov", true},
      {"\x00\x00\x00\x08"s + "mdat", true},
      {"\x00\x00\x00\x08"s + "wide", true},
      {"\x00\x00\x00\x08"s + "free", false},
      {"<html><body>", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(is_supported_video_signature(c.bytes), c.video) << c.bytes;
}

} // namespace
} // namespace kavro::download::testing

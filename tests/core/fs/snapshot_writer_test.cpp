#include "core/async/support.hpp"
#include "core/fs/atomic_save.hpp"
#include "core/fs/snapshot_writer.hpp"
#include "support/temp_folder.hpp"

#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kavro::fs {
namespace {

using async::testing::AsyncTest;
using kavro::testing::eventually;

// A write that can be held at its start, records what it wrote and how many ran at once.
struct Recorder {
  std::mutex mutex;
  std::vector<int> written;
  int running = 0;
  int most_at_once = 0;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> hold{false};
  std::atomic<int> started{0};
  std::optional<std::string> refuse; // the error of every write while set

  Status write(int snapshot) {
    {
      std::lock_guard lock(mutex);
      most_at_once = std::max(most_at_once, ++running);
    }
    ++started;
    if (hold)
      released.wait();
    std::lock_guard lock(mutex);
    --running;
    if (refuse)
      return fail(*refuse);
    written.push_back(snapshot);
    return {};
  }

  std::vector<int> seen() {
    std::lock_guard lock(mutex);
    return written;
  }
};

class SnapshotWriterTest : public AsyncTest {
protected:
  Recorder recorder;
  SnapshotWriter<int> writer{[this](const int& snapshot) { return recorder.write(snapshot); },
                             runtime.blocking_executor()};
};

TEST_F(SnapshotWriterTest, the_latest_snapshot_replaces_those_waiting_behind_a_running_write) {
  recorder.hold = true;
  const PendingWrite first = writer.submit(1);
  ASSERT_TRUE(eventually([&] { return recorder.started == 1; }));
  // The write of 1 runs and is held: handing over returns at once, and only the last one waits.
  const PendingWrite second = writer.submit(2);
  const PendingWrite third = writer.submit(3);
  const PendingWrite fourth = writer.submit(4);
  EXPECT_FALSE(first.outcome());
  EXPECT_FALSE(fourth.outcome());
  recorder.release.set_value();

  EXPECT_TRUE(run(fourth.written()));
  EXPECT_TRUE(run(second.written()));
  EXPECT_TRUE(run(first.written()));
  EXPECT_EQ(recorder.seen(), (std::vector<int>{1, 4}));
  EXPECT_TRUE(third.outcome().has_value());
}

TEST_F(SnapshotWriterTest, the_waiting_caller_gets_the_error_and_a_later_save_succeeds) {
  recorder.refuse = "本地原子保存失败";
  const PendingWrite refused = writer.submit(1);
  const Status failed = run(refused.written());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "本地原子保存失败");
  EXPECT_EQ(refused.outcome(), failed);

  recorder.refuse.reset();
  EXPECT_TRUE(run(writer.save(2)));
  EXPECT_EQ(recorder.seen(), std::vector<int>{2});
}

TEST_F(SnapshotWriterTest, writes_of_many_submitters_never_overlap_and_the_last_one_lands) {
  std::vector<std::thread> submitters;
  std::mutex order;
  int next = 0;
  int last = 0;
  for (int thread = 0; thread < 4; ++thread) {
    submitters.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        // Taken and handed over under one lock, as a store does.
        std::lock_guard lock(order);
        last = ++next;
        static_cast<void>(writer.submit(last));
      }
    });
  }
  for (auto& submitter : submitters)
    submitter.join();
  std::optional<PendingWrite> final_write;
  {
    std::lock_guard lock(order);
    final_write = writer.submit(last);
  }
  ASSERT_TRUE(run(final_write->written()));
  const auto seen = recorder.seen();
  EXPECT_EQ(recorder.most_at_once, 1);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), last);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
}

TEST_F(SnapshotWriterTest, a_handed_over_snapshot_is_written_after_its_writer_is_gone) {
  recorder.hold = true;
  std::optional<PendingWrite> pending;
  {
    SnapshotWriter<int> short_lived(
        [this](const int& snapshot) { return recorder.write(snapshot); },
        runtime.blocking_executor());
    static_cast<void>(short_lived.submit(1));
    ASSERT_TRUE(eventually([&] { return recorder.started == 1; }));
    pending = short_lived.submit(2);
  }
  recorder.release.set_value();
  EXPECT_TRUE(run(pending->written()));
  EXPECT_EQ(recorder.seen(), (std::vector<int>{1, 2}));
}

TEST_F(SnapshotWriterTest, a_write_that_throws_answers_the_atomic_save_failure) {
  SnapshotWriter<int> throwing([](const int&) -> Status { throw std::runtime_error("disk gone"); },
                               runtime.blocking_executor());
  const Status written = run(throwing.save(1));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message, kAtomicSaveFailed);
  EXPECT_TRUE(run(writer.save(2)));
}

TEST_F(SnapshotWriterTest, an_atomic_save_into_a_folder_in_the_way_fails_and_then_succeeds) {
  kavro::testing::TempFolder temp;
  const auto target = temp / "store.json";
  SnapshotWriter<std::string> file(
      [&target](const std::string& bytes) { return save_file_atomically(target, bytes); },
      runtime.blocking_executor());
  // A folder of the file's name cannot be replaced by the rename.
  std::filesystem::create_directories(target / "in-the-way");
  const Status refused = run(file.save("{}"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, kAtomicSaveFailed);
  std::filesystem::remove_all(target);
  EXPECT_TRUE(run(file.save("{\"v\":2}")));
  EXPECT_EQ(kavro::testing::read_file(target), "{\"v\":2}");
}

} // namespace
} // namespace kavro::fs

#include "core/async/runtime_stop.hpp"
#include "core/fs/atomic_save.hpp"
#include "core/fs/snapshot_writer.hpp"
#include "tests/core/async/support.hpp"
#include "tests/support/temp_folder.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <cstdlib>
#include <filesystem>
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

// Holds every thread of a blocking pool until `file` exists (or the hang limit passes), so that a
// drain handed to the pool meanwhile cannot start there: only a write made elsewhere lets it go.
void hold_pool_until_written(async::Runtime& runtime, const std::filesystem::path& file) {
  for (std::size_t i = 0; i < runtime.blocking_thread_count(); ++i) {
    boost::asio::post(runtime.blocking_executor(), [file] {
      static_cast<void>(eventually([&] { return std::filesystem::exists(file); }));
    });
  }
}

SnapshotWriter<std::string> file_writer(const std::filesystem::path& file,
                                        std::optional<boost::asio::any_io_executor> pool) {
  return SnapshotWriter<std::string>(
      [file](const std::string& bytes) { return save_file_atomically(file, bytes); },
      std::move(pool));
}

// The runtime stops while a snapshot's drain still waits behind busy blocking threads: the
// stopping thread writes it before the pool goes, and a snapshot handed over after the stop is
// written by whoever hands it over.
TEST(SnapshotWriterAtShutdown, what_was_handed_over_is_written_before_the_pool_goes_and_after) {
  kavro::testing::TempFolder temp;
  const auto target = temp / "state.json";
  async::Runtime runtime{{.threads = 1, .blocking_threads = 2}};
  SnapshotWriter<std::string> writer = file_writer(target, runtime.blocking_executor());
  hold_pool_until_written(runtime, target);
  const PendingWrite before = writer.submit("before shutdown");
  EXPECT_TRUE(runtime.shutdown());
  EXPECT_EQ(before.outcome(), std::optional<Status>(Status{}));
  EXPECT_EQ(kavro::testing::read_file(target), "before shutdown");

  const PendingWrite after = writer.submit("after shutdown");
  EXPECT_EQ(after.outcome(), std::optional<Status>(Status{}));
  EXPECT_EQ(kavro::testing::read_file(target), "after shutdown");
  EXPECT_TRUE(writer.idle());
}

// The folder a test shares with its death-test child, which runs the test again from its start in
// a process of its own: the test hands it down in the environment.
class SharedFolder {
public:
  SharedFolder() {
    if (const char* inherited = std::getenv(kVariable)) {
      path_ = inherited;
    } else {
      path_ = own_.path();
      ::setenv(kVariable, path_.c_str(), 1);
      owner_ = true;
    }
  }
  SharedFolder(const SharedFolder&) = delete;
  SharedFolder& operator=(const SharedFolder&) = delete;
  ~SharedFolder() {
    if (owner_)
      ::unsetenv(kVariable);
  }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

private:
  static constexpr const char* kVariable = "KAVRO_TEST_SHARED_FOLDER";
  kavro::testing::TempFolder own_;
  std::filesystem::path path_;
  bool owner_ = false;
};

// The program's own case: a save handed to a writer of the process-wide runtime right before the
// process ends is on disk once it has exited with 0.
TEST(SnapshotWriterAtShutdownDeathTest, a_save_handed_over_right_before_exit_is_on_disk) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const SharedFolder temp;
  const auto target = temp / "state.json";
  const auto child = [&] {
    SnapshotWriter<std::string> writer = file_writer(target, std::nullopt);
    hold_pool_until_written(async::default_runtime(), target);
    static_cast<void>(writer.submit("the last change"));
    std::exit(async::stop_default_runtime() ? 0 : 1);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(kavro::testing::read_file(target), "the last change");
}

// The names of this process's threads.
std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
    names.push_back(kavro::testing::read_file(task.path() / "comm"));
  return names;
}

// A writer given a pool of its own writes there and never starts the process-wide runtime.
TEST(SnapshotWriterAtShutdownDeathTest, a_writer_with_a_pool_of_its_own_starts_no_other_runtime) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const SharedFolder temp;
  const auto target = temp / "state.json";
  const auto child = [&] {
    async::Runtime own{{.threads = 1, .blocking_threads = 1, .thread_name = "own-runtime"}};
    SnapshotWriter<std::string> writer = file_writer(target, own.blocking_executor());
    const bool written = async::testing::block_on(own, writer.save("own pool")).has_value();
    const bool shared_started = std::ranges::any_of(
        thread_names(), [](const std::string& name) { return name.starts_with("kavro-runtime"); });
    std::exit(written && !shared_started ? 0 : 1);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(kavro::testing::read_file(target), "own pool");
}

} // namespace
} // namespace kavro::fs

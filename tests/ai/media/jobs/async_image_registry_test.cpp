#include "ai/media/async_image_registry.hpp"
#include "ai/studio/service_environment.hpp"
#include "shell/path_components.hpp"
#include "tests/ai/media/jobs/image_task_state.hpp"
#include "tests/core/async/support.hpp"
#include "tests/support/temp_folder.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace kavro::ai {
namespace {

TEST(AiAsyncImageRegistry, one_job_per_id_and_a_thousand_at_most) {
  AiJobTables tables;
  async::JobTable& jobs = tables.async_media;
  {
    auto first = register_async_image_job(jobs, "job-a");
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(register_async_image_job(jobs, "job-a").error().message, kAsyncJobBusyOrFull);
  }
  // The first guard went: the id registers again.
  auto again = register_async_image_job(jobs, "job-a");
  ASSERT_TRUE(again.has_value());

  std::vector<async::JobGuard> guards;
  for (std::size_t i = 1; i < kMostAsyncImageJobs; ++i) {
    auto guard = register_async_image_job(jobs, "filler-" + std::to_string(i));
    ASSERT_TRUE(guard.has_value()) << i;
    guards.push_back(std::move(*guard));
  }
  EXPECT_EQ(register_async_image_job(jobs, "job-1001").error().message, kAsyncJobBusyOrFull);
  guards.pop_back();
  EXPECT_TRUE(register_async_image_job(jobs, "job-1001").has_value());
}

TEST(AiAsyncImageRegistry, cancel_sets_the_registered_flag_and_nothing_else) {
  AiJobTables tables;
  async::JobTable& jobs = tables.async_media;
  EXPECT_FALSE(jobs.cancel("nobody"));
  auto guard = register_async_image_job(jobs, "job-c");
  ASSERT_TRUE(guard.has_value());
  auto other = register_async_image_job(jobs, "job-d");
  ASSERT_TRUE(other.has_value());
  EXPECT_FALSE(guard->cancelled());
  EXPECT_TRUE(jobs.cancel("job-c"));
  EXPECT_TRUE(jobs.cancel("job-c"));
  EXPECT_TRUE(guard->cancelled());
  EXPECT_FALSE(other->cancelled());
  EXPECT_FALSE(jobs.cancel("job-c "));
  // The other kind of job is not reached.
  EXPECT_FALSE(tables.video.cancel("job-d"));
  EXPECT_FALSE(other->cancelled());

  // A guard that went leaves nothing to cancel, and the id is taken again by a job of its own.
  { auto ended = std::move(*guard); }
  EXPECT_FALSE(jobs.cancel("job-c"));
  auto taken = register_async_image_job(jobs, "job-c");
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(register_async_image_job(jobs, "job-c").error().message, kAsyncJobBusyOrFull);
  EXPECT_FALSE(taken->cancelled());
}

TEST(AiAsyncImageRegistry, jobs_of_one_record_share_a_lock_and_queue_first_come_first_served) {
  ImageTaskFiles files;
  auto first = lock_image_task(files, "/p/.jobs/s1-p1-image.json");
  auto second = lock_image_task(files, "/p/.jobs/s1-p1-image.json");
  auto elsewhere = lock_image_task(files, "/p/.jobs/s2-p1-image.json");
  ASSERT_TRUE(first && second && elsewhere);
  EXPECT_EQ(*first, *second);
  EXPECT_NE(*first, *elsewhere);

  boost::asio::io_context context;
  std::vector<int> order;
  std::optional<async::MutexGuard> held = (*first)->try_lock();
  ASSERT_TRUE(held.has_value());
  for (int job = 1; job <= 3; ++job) {
    boost::asio::co_spawn(
        context,
        [&, job]() -> boost::asio::awaitable<void> {
          auto guard = co_await (*second)->lock();
          order.push_back(job);
        },
        boost::asio::detached);
  }
  context.run_for(std::chrono::milliseconds(0));
  context.poll();
  EXPECT_TRUE(order.empty());
  EXPECT_EQ((*first)->waiter_count(), 3u);
  held.reset();
  context.restart();
  context.poll();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(AiAsyncImageRegistry, a_lock_nobody_holds_is_replaced_and_in_use_locks_are_capped) {
  ImageTaskFiles files;
  std::weak_ptr<async::Mutex> old;
  {
    auto lock = lock_image_task(files, "/p/.jobs/dead-image.json");
    ASSERT_TRUE(lock.has_value());
    old = *lock;
    auto guard = (*lock)->try_lock();
    ASSERT_TRUE(guard.has_value());
  }
  EXPECT_TRUE(old.expired());
  auto fresh = lock_image_task(files, "/p/.jobs/dead-image.json");
  ASSERT_TRUE(fresh.has_value());
  EXPECT_TRUE((*fresh)->try_lock().has_value());
  fresh->reset();

  std::vector<std::shared_ptr<async::Mutex>> in_use;
  for (std::size_t i = 0; i <= kMostImageTaskLocks; ++i) {
    auto lock = lock_image_task(files, "key-" + std::to_string(i));
    ASSERT_TRUE(lock.has_value()) << i;
    in_use.push_back(std::move(*lock));
  }
  EXPECT_EQ(lock_image_task(files, "key-new").error().message, kTooManyImageTasks);
  // A key already in use is handed its lock whatever the count.
  auto same = lock_image_task(files, "key-7");
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(*same, in_use[7]);
  in_use.pop_back();
  EXPECT_TRUE(lock_image_task(files, "key-new").has_value());
}

// A job stops while its record's write still waits for a blocking thread, and the next job of the
// record writes: both go through the record's one writer, so the stopped job's state can never
// land after the next job's (SUBMITTING over READY); the waiting one is replaced, and its caller
// hears of the write that took its place.
TEST(AiAsyncImageRegistry, every_job_of_a_record_writes_through_one_writer_that_outlives_them) {
  kavro::testing::TempFolder folder;
  ImageTaskFiles files;
  const std::filesystem::path record = folder / "proj/.jobs/s1-p1-image.json";
  const auto task = [](std::string job_id, std::string_view state) {
    return ImageTask{.job_id = std::move(job_id),
                     .input = "[]",
                     .state = std::string(state),
                     .ticket = std::nullopt,
                     .config = {},
                     .asset_path = std::nullopt};
  };
  std::optional<fs::PendingWrite> stopped_job;
  std::optional<fs::PendingWrite> next_job;
  {
    async::testing::BlockingPoolHold hold(async::default_runtime());
    {
      auto lock = lock_image_task(files, shell::path_text(record));
      ASSERT_TRUE(lock.has_value());
      auto writer = image_task_writer(files, record);
      ASSERT_TRUE(writer.has_value());
      stopped_job = writer->submit(task("job-stopped", image_task_state::submitting));
    }
    // The stopped job let go of the lock and the writer; the next one takes both.
    auto lock = lock_image_task(files, shell::path_text(record));
    ASSERT_TRUE(lock.has_value());
    auto writer = image_task_writer(files, record);
    ASSERT_TRUE(writer.has_value());
    next_job = writer->submit(task("job-next", image_task_state::ready));
  }
  async::Runtime runtime{{.threads = 1}};
  EXPECT_TRUE(async::testing::block_on(runtime, next_job->written()));
  EXPECT_TRUE(async::testing::block_on(runtime, stopped_job->written()));
  const auto stored = read_image_task(kavro::testing::read_file(record));
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->job_id, "job-next");
  EXPECT_EQ(stored->state, image_task_state::ready);
}

} // namespace
} // namespace kavro::ai

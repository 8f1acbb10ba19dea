#include "assets/import/import_queue.hpp"
#include "tests/assets/support/library_fixture.hpp"

#include <future>
#include <gtest/gtest.h>
#include <thread>

namespace kavro::assets {
namespace {

using testing::eventually;

// Holds the database lock from a thread of its own until released, so that imports stop at
// their database step and stay pending.
class DatabaseHold {
public:
  explicit DatabaseHold(AssetDbConnection& db) {
    std::promise<void> holding;
    auto held = holding.get_future();
    thread_ = std::thread([this, &db, holding = std::move(holding)]() mutable {
      (void)db.with_db([&](sqlite::Database&) -> Status {
        holding.set_value();
        release_.get_future().wait();
        return {};
      });
    });
    held.wait();
  }
  ~DatabaseHold() { release(); }
  void release() {
    if (thread_.joinable()) {
      release_.set_value();
      thread_.join();
    }
  }

private:
  std::promise<void> release_;
  std::thread thread_;
};

class ImportQueueTest : public testing::LibraryFixture {
protected:
  AssetImportQueue& queue() { return library->imports(); }
  bool two_running_and_waiting(std::size_t waiting) {
    return eventually([&] {
      return queue().permits().available_permits() == 0 &&
             queue().permits().waiter_count() == waiting;
    });
  }
};

TEST_F(ImportQueueTest, one_pending_import_per_source_and_exact_path_two_at_a_time) {
  const auto lower = write_media("clip.txt", "first content");
  const auto upper = write_media("CLIP.txt", "other content");
  DatabaseHold hold(library->database());
  queue().enqueue(lower, std::string(kSourceAiCreator), "p1");
  queue().enqueue(lower, std::string(kSourceAiCreator), "p1");
  EXPECT_EQ(queue().pending(), 1u);
  queue().enqueue(lower, std::string(kSourceVideoDownload), std::nullopt);
  queue().enqueue(upper, std::string(kSourceAiCreator), "p1");
  EXPECT_EQ(queue().pending(), 3u) << "the path keeps its case in the key";
  EXPECT_TRUE(two_running_and_waiting(1)) << "the third waits for a permit";
  hold.release();

  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(count("SELECT count(*) FROM assets"), 2);
  // The two sources of one file race for the database: whichever comes later is a duplicate and
  // adds nothing, not even its project link.
  EXPECT_EQ(count("SELECT count(*) FROM asset_relations WHERE project_id='p1'") +
                count("SELECT count(*) FROM assets WHERE source='VIDEO_DOWNLOAD'"),
            2);

  queue().enqueue(lower, std::string(kSourceAiCreator), "p2");
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(count("SELECT count(*) FROM assets"), 2) << "queued again after it finished";
  EXPECT_EQ(count("SELECT count(*) FROM asset_relations WHERE project_id='p2'"), 0);
}

TEST_F(ImportQueueTest, drops_requests_beyond_two_thousand_pending) {
  const auto first = write_media("a.txt", "a");
  const auto second = write_media("b.txt", "b");
  const auto dropped = write_media("c.txt", "c");
  {
    DatabaseHold hold(library->database());
    queue().enqueue(first, std::string(kSourceVideoDownload), std::nullopt);
    queue().enqueue(second, std::string(kSourceVideoDownload), std::nullopt);
    // Both permits must go to the two real files, held at the database: a request for a missing
    // file would fail at once without it and free its place in the queue.
    ASSERT_TRUE(two_running_and_waiting(0));
    for (int i = 0; i < 1998; ++i) {
      queue().enqueue(media / ("missing" + std::to_string(i) + ".txt"),
                      std::string(kSourceVideoDownload), std::nullopt);
    }
    EXPECT_EQ(queue().pending(), 2000u);
    queue().enqueue(dropped, std::string(kSourceVideoDownload), std::nullopt);
    EXPECT_EQ(queue().pending(), 2000u);
  }
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(count("SELECT count(*) FROM assets"), 2);
  queue().enqueue(dropped, std::string(kSourceVideoDownload), std::nullopt);
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(count("SELECT count(*) FROM assets"), 3);
}

TEST_F(ImportQueueTest, a_file_that_cannot_be_imported_leaves_no_trace_and_frees_its_key) {
  const auto zip = write_media("archive.zip", "z");
  for (int attempt = 0; attempt < 2; ++attempt) {
    queue().enqueue(zip, std::string(kSourceAiCreator), "p");
    ASSERT_TRUE(wait_idle());
  }
  EXPECT_EQ(count("SELECT count(*) FROM assets"), 0);
  EXPECT_EQ(queue().permits().available_permits(), 2u);
}

} // namespace
} // namespace kavro::assets

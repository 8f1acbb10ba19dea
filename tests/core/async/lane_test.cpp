// A lane carries its items out one at a time in push order, keeps at most its bound waiting by
// pushing the oldest out, and on closing drops what waits, telling each, while the running item
// finishes.
#include "core/async/lane.hpp"
#include "core/async/semaphore.hpp"
#include "tests/core/async/support.hpp"

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace kavro::async {
namespace {

using namespace testing;

// Items that say when they start and end, each held until the test lets it go.
class Items {
public:
  LaneWork item(std::string name) {
    return LaneWork{[this, name] { return run(name); },
                    [this, name] { note("superseded " + name); },
                    [this, name] { note("dropped " + name); }};
  }
  // Lets one running item (or the next to start) end.
  void release() { tokens_.add_permits(1); }

  std::vector<std::string> history() const {
    std::lock_guard lock(mutex_);
    return history_;
  }
  int running() const { return running_; }
  int most_at_once() const { return most_at_once_; }

private:
  asio::awaitable<void> run(std::string name) {
    note("start " + name);
    const int now = ++running_;
    for (int seen = most_at_once_; now > seen && !most_at_once_.compare_exchange_weak(seen, now);) {
    }
    auto token = co_await tokens_.acquire();
    note("end " + name);
    {
      // Kept, so that each release ends one item only.
      std::lock_guard lock(mutex_);
      used_.push_back(std::move(*token));
    }
    --running_;
  }
  void note(std::string line) {
    std::lock_guard lock(mutex_);
    history_.push_back(std::move(line));
  }

  Semaphore tokens_{0};
  std::vector<SemaphorePermit> used_;
  std::atomic<int> running_{0};
  std::atomic<int> most_at_once_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> history_;
};

using LaneTest = AsyncTest;

TEST_F(LaneTest, carries_items_out_one_at_a_time_in_push_order) {
  Items items;
  Lane lane(8);
  for (const char* name : {"a", "b", "c"})
    lane.push(runtime, items.item(name));
  for (int i = 0; i < 3; ++i)
    items.release();
  ASSERT_TRUE(eventually([&] { return lane.idle(); }));
  EXPECT_EQ(items.history(),
            (std::vector<std::string>{"start a", "end a", "start b", "end b", "start c", "end c"}));
  EXPECT_EQ(items.most_at_once(), 1);

  // A lane that ran dry starts again with its next item.
  lane.push(runtime, items.item("d"));
  items.release();
  ASSERT_TRUE(eventually([&] { return lane.idle(); }));
  EXPECT_EQ(items.history().back(), "end d");
}

TEST_F(LaneTest, a_full_lane_pushes_its_oldest_waiting_item_out) {
  Items items;
  Lane lane(2);
  lane.push(runtime, items.item("running"));
  ASSERT_TRUE(eventually([&] { return items.running() == 1; }));
  for (const char* name : {"1", "2", "3", "4"})
    lane.push(runtime, items.item(name));
  EXPECT_EQ(lane.waiting(), 2u);
  EXPECT_EQ(items.history(),
            (std::vector<std::string>{"start running", "superseded 1", "superseded 2"}));
  for (int i = 0; i < 3; ++i)
    items.release();
  ASSERT_TRUE(eventually([&] { return lane.idle(); }));
  EXPECT_EQ(items.history(),
            (std::vector<std::string>{"start running", "superseded 1", "superseded 2",
                                      "end running", "start 3", "end 3", "start 4", "end 4"}));
}

TEST_F(LaneTest, closing_drops_what_waits_and_the_running_item_finishes) {
  struct Case {
    std::string name;
    bool drop_owner; // the session's lanes go, rather than a close of the lane
  };
  for (const Case& c : {Case{"closed", false}, Case{"owner dropped", true}}) {
    SCOPED_TRACE(c.name);
    Items items;
    auto lanes = std::make_unique<Lanes>(4);
    Lane lane(4);
    const auto push = [&](const char* name) {
      if (c.drop_owner)
        lanes->push(runtime, "phone", items.item(name));
      else
        lane.push(runtime, items.item(name));
    };
    push("running");
    ASSERT_TRUE(eventually([&] { return items.running() == 1; }));
    push("waiting 1");
    push("waiting 2");
    if (c.drop_owner)
      lanes.reset();
    else
      lane.close();
    if (!c.drop_owner)
      push("late"); // refused
    items.release();
    ASSERT_TRUE(eventually([&] { return items.running() == 0; }));
    if (!c.drop_owner) {
      ASSERT_TRUE(eventually([&] { return lane.idle(); }));
    }
    // Each waiting item is told, at the close; the late one never entered.
    EXPECT_EQ(items.history(), (std::vector<std::string>{"start running", "dropped waiting 1",
                                                         "dropped waiting 2", "end running"}));
  }
}

TEST_F(LaneTest, each_target_has_a_lane_of_its_own) {
  Items items;
  Lanes lanes(4);
  lanes.push(runtime, "phone-a", items.item("a"));
  lanes.push(runtime, "phone-b", items.item("b"));
  // Two targets run side by side.
  ASSERT_TRUE(eventually([&] { return items.running() == 2; }));
  EXPECT_EQ(lanes.size(), 2u);
  EXPECT_FALSE(lanes.idle("phone-a"));
  EXPECT_TRUE(lanes.idle("phone-z"));
  items.release();
  items.release();
  ASSERT_TRUE(eventually([&] { return lanes.idle("phone-a") && lanes.idle("phone-b"); }));
}

} // namespace
} // namespace kavro::async

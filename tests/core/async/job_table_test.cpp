/*
 * Checks that a job's entry in the table lives exactly as long as the guard that add() handed out,
 * that cancelling asks the job to stop without removing it, and which refusal wins when several
 * apply. No runtime is involved: each step takes effect before the next expectation. Guards are
 * kept in named variables, because a discarded one would free its id and change what the next
 * add() answers.
 */
#include "core/async/job_table.hpp"

#include <gtest/gtest.h>
#include <optional>
#include <vector>

namespace kavro::async {
namespace {

TEST(JobTable, a_guard_removes_its_own_entry_and_no_later_one_of_the_same_id) {
  JobTable table;
  std::optional<JobGuard> first(table.add("job").value());
  EXPECT_EQ(table.add("job").error(), JobRefusal::id_running);
  EXPECT_TRUE(table.cancel("job"));
  EXPECT_TRUE(first->cancelled());
  EXPECT_TRUE(first->stop_token().stop_requested());
  EXPECT_TRUE(table.contains("job")) << "a cancelled job keeps its entry until its guard goes";

  // A job that moved its guard on still owns the one entry.
  JobGuard moved(std::move(*first));
  // The optional still holds a guard, but a moved-from one, so destroying it must leave the entry
  // to the guard that took over.
  first.reset();
  EXPECT_TRUE(table.contains("job"));
  std::optional<JobGuard> moved_again(std::move(moved));
  moved_again.reset();
  EXPECT_FALSE(table.contains("job"));

  auto second = table.add("job");
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->cancelled()) << "the new job has a stop of its own";
  EXPECT_EQ(table.size(), 1U);
}

TEST(JobTable, refuses_a_running_key_then_a_running_id_then_a_full_table) {
  JobTable table(2);
  auto scene = table.add("a", "project:scene");
  ASSERT_TRUE(scene);
  struct Case {
    const char* id;
    const char* key;
    JobRefusal refusal;
  };
  // The third case clashes on both counts and expects key_running, which fixes the order: key
  // before id.
  for (const Case& refused : std::vector<Case>{{"a", "project:other", JobRefusal::id_running},
                                               {"b", "project:scene", JobRefusal::key_running},
                                               {"a", "project:scene", JobRefusal::key_running}}) {
    auto added = table.add(refused.id, refused.key);
    ASSERT_FALSE(added) << refused.id;
    EXPECT_EQ(added.error(), refused.refusal) << refused.id;
  }
  // Without the clashing key, b takes the second and last place.
  auto unkeyed = table.add("b");
  ASSERT_TRUE(unkeyed);
  EXPECT_EQ(table.add("c").error(), JobRefusal::full);
  EXPECT_EQ(table.add("a").error(), JobRefusal::id_running) << "a running id is told first";
}

TEST(JobTable, cancel_of_an_unknown_id_is_false_and_cancel_all_reaches_every_job) {
  JobTable table;
  EXPECT_FALSE(table.cancel("none"));
  auto a = table.add("a");
  auto b = table.add("b");
  ASSERT_TRUE(a && b);
  table.cancel_all();
  EXPECT_TRUE(a->cancelled());
  EXPECT_TRUE(b->cancelled());
}

} // namespace
} // namespace kavro::async

// Campaigns through their commands, against the real database file.
#include "publish/detail/campaigns.hpp"
#include "tests/publish/publish_fixture.hpp"

#include <gtest/gtest.h>

namespace kavro::publish {
namespace {

using testing::json_text;

class CampaignsTest : public testing::PublishFixture {};

// The character takes three bytes in UTF-8, so chinese(100) is 300 bytes long. That lets a case
// tell a limit on bytes from one on characters.
std::string chinese(std::size_t characters) {
  std::string text;
  for (std::size_t i = 0; i < characters; ++i)
    text += "项";
  return text;
}

// A missing name and a null name are treated alike: no error, just the list. The row count is
// checked as well because lists leave out rows that do not parse.
TEST_F(CampaignsTest, create_without_a_name_writes_nothing_and_answers_the_list) {
  EXPECT_EQ(ok("publish_campaign", "{}"), json::Value::array());
  EXPECT_EQ(ok("publish_campaign", R"({"name":null,"notes":"n","platform":"p"})"),
            json::Value::array());
  EXPECT_EQ(count("SELECT count(*) FROM campaigns"), 0);
}

TEST_F(CampaignsTest, name_and_notes_limits_count_bytes_as_received) {
  struct Case {
    std::string name;
    std::string notes;
    bool created;
    bool updated;
  };
  // The name limit is 300 bytes and is measured before trimming, so 298 letters and three spaces
  // are refused although the trimmed name would fit. The ideographic space U+3000 counts as blank
  // too.
  const std::vector<Case> cases = {
      {chinese(100), "", true, true},                    // 300 bytes
      {chinese(100) + "x", "", false, false},            // 301 bytes
      {std::string(298, 'a') + "   ", "", false, false}, // 301 bytes, 298 once trimmed
      {" \t\u3000", "", false, false},                   // blank
      {"ok", std::string(4000, 'n'), true, true},
      {"ok", std::string(4001, 'n'), true, false}, // creation sets no limit on notes
  };
  const std::string id = make_campaign("first");
  for (const Case& c : cases) {
    // The object is left open here, so that creation closes it with a brace and the update can
    // first append the id.
    const std::string args = R"({"name":)" + json_text(c.name) + R"(,"notes":)" +
                             json_text(c.notes) + R"(,"platform":"p")";
    const auto created = invoke("publish_campaign", args + "}");
    EXPECT_EQ(created.ok, c.created) << c.name.size() << " " << created.json;
    if (!c.created) {
      EXPECT_EQ(created, error(kCampaignNameInvalid));
    }
    const auto updated = invoke("publish_campaign_update", args + R"(,"id":")" + id + "\"}");
    EXPECT_EQ(updated.ok, c.updated) << c.name.size() << " " << updated.json;
    if (!c.updated) {
      EXPECT_EQ(updated, error(kCampaignNameOrNotesInvalid));
    }
  }
}

TEST_F(CampaignsTest, create_keeps_the_name_as_received_and_update_trims_it_keeping_the_place) {
  const std::string older = make_campaign("older");
  auto list = ok("publish_campaign", R"({"name":"  padded  ","notes":"x"})");
  ASSERT_EQ(list.size(), 2u);
  const std::string id = list[0]["id"].get<std::string>();
  EXPECT_EQ(list[0]["name"], "  padded  ");
  EXPECT_EQ(list[0]["platform"], "");
  EXPECT_EQ(list[0].count("updatedAt"), 0u);
  EXPECT_TRUE(stored_text("campaigns", id)
                  .starts_with(R"({"createdAt":"2023-11-14T22:13:20+00:00","id":")"))
      << stored_text("campaigns", id);

  // This field is not among the update's arguments. It must still read 7 afterwards, which shows
  // that the update edits the stored document and does not build a new one.
  sql("UPDATE campaigns SET data=json_set(data,'$.extra',7) WHERE id='" + id + "'");
  // Moving the clock makes updatedAt differ from createdAt: 22:13:20 plus 250 ms is written as
  // 22:13:20.250, while a whole second is written without a fraction.
  clock.advance(std::chrono::milliseconds(250));
  list = ok("publish_campaign_update",
            R"({"id":")" + id + R"(","name":"  padded  ","notes":"n2","platform":"tv"})");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], id) << "an update does not move the row";
  EXPECT_EQ(list[1]["id"], older);
  EXPECT_EQ(list[0]["name"], "padded");
  EXPECT_EQ(list[0]["notes"], "n2");
  EXPECT_EQ(list[0]["platform"], "tv");
  EXPECT_EQ(list[0]["extra"], 7);
  EXPECT_EQ(list[0]["createdAt"], "2023-11-14T22:13:20+00:00");
  EXPECT_EQ(list[0]["updatedAt"], "2023-11-14T22:13:20.250+00:00");
}

TEST_F(CampaignsTest, damaged_rows_are_left_out_of_lists_and_refuse_updates) {
  const std::string id = make_campaign();
  // The two rows are damaged in different ways: 'bad' is not JSON and is dropped from lists, while
  // 'arr' is valid JSON but no object, so it is listed yet cannot be updated.
  sql("INSERT INTO campaigns VALUES('bad','{not json'),('arr','[1]')");
  const auto list = ok("publish_campaign", "{}");
  ASSERT_EQ(list.size(), 2u) << "the array parses and is listed";
  EXPECT_EQ(list[0], json::Value::array({1}));
  for (const char* damaged : {"bad", "arr"}) {
    EXPECT_EQ(invoke("publish_campaign_update", R"({"id":")" + std::string(damaged) +
                                                    R"(","name":"a","notes":"","platform":""})"),
              error(kCampaignDamaged));
  }
  EXPECT_EQ(
      invoke("publish_campaign_update", R"({"id":"missing","name":"a","notes":"","platform":""})"),
      error("本地发布记录操作失败：Query returned no rows"));
  EXPECT_TRUE(invoke("publish_campaign_delete", R"({"id":"bad"})").ok);
  // Deleting an unknown id counts as success. The two entries left are 'arr' and the real
  // campaign, because 'bad' went in the call before.
  EXPECT_EQ(ok("publish_campaign_delete", R"({"id":"never"})").size(), 2u);
  EXPECT_EQ(ok("publish_campaign", "{}")[1]["id"], id);
}

TEST_F(CampaignsTest,
       delete_refuses_while_transferring_else_takes_tasks_and_links_but_not_transfers) {
  const std::string id = make_campaign();
  const std::string other = make_campaign("other");
  const std::string task = make_task(id, "a", "d");
  const std::string kept = make_task(other, "a", "d");
  // The one transfer t1 is linked to a task of each campaign, so deleting the first campaign has
  // to remove one link and keep the other.
  sql("INSERT INTO transfer_tasks VALUES('t1','a','d','SUCCESS','{}');"
      "INSERT INTO asset_transfer_relations VALUES('t1','" +
      task + "'),('t1','" + kept +
      "');"
      "UPDATE publish_tasks SET status='TRANSFERRING' WHERE id='" +
      task + "'");
  EXPECT_EQ(invoke("publish_campaign_delete", R"({"id":")" + id + "\"}"),
            error(kCampaignStillTransferring));
  EXPECT_EQ(count("SELECT count(*) FROM publish_tasks"), 2);

  // Only the status column changes here, not the task's JSON, and the delete then goes through:
  // the column decides whether a task is transferring.
  sql("UPDATE publish_tasks SET status='FAILED' WHERE id='" + task + "'");
  const auto list = ok("publish_campaign_delete", R"({"id":")" + id + "\"}");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], other);
  EXPECT_EQ(count("SELECT count(*) FROM publish_tasks"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM asset_transfer_relations"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM transfer_tasks"), 1);
}

TEST_F(CampaignsTest, a_failing_delete_rolls_back_and_leaves_no_savepoint_open) {
  const std::string id = make_campaign();
  make_task(id, "a", "d");
  // A trigger that fails the campaign's own delete after its tasks were deleted.
  sql("CREATE TRIGGER refuse BEFORE DELETE ON campaigns BEGIN SELECT RAISE(ABORT,'refused'); END");
  EXPECT_EQ(invoke("publish_campaign_delete", R"({"id":")" + id + "\"}"),
            error("本地发布记录操作失败：refused"));
  EXPECT_EQ(count("SELECT count(*) FROM publish_tasks"), 1) << "the tasks came back";
  // Rolling back to a savepoint does not close it in SQLite. One left open would keep the
  // connection inside a transaction, and later writes would stay uncommitted.
  auto open = db([](assets::sqlite::Database& connection) -> Result<bool> {
    return connection.in_transaction();
  });
  EXPECT_EQ(open, Result<bool>(false));
}

} // namespace
} // namespace kavro::publish

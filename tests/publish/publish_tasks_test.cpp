// Publish task batch save and query through their commands.
#include "publish/detail/publish_tasks.hpp"
#include "tests/publish/publish_fixture.hpp"

#include <gtest/gtest.h>

namespace kavro::publish {
namespace {

using testing::json_text;

// Each test starts with one campaign and goes through the real save and query commands, then reads
// the rows directly to see what was stored.
class PublishTasksTest : public testing::PublishFixture {
protected:
  void SetUp() override {
    PublishFixture::SetUp();
    campaign = make_campaign();
  }
  // Hands back the raw reply, because many tests expect a refusal.
  shell::Reply save(const json::Value& tasks) {
    return invoke("publish_save", R"({"tasks":)" + json::write_compact(tasks) + "}");
  }
  // The smallest document that can be saved: without other keys, whatever else is stored was
  // filled in by the command.
  json::Value task(std::string id, std::string campaign) {
    return json::Value{{"id", std::move(id)}, {"campaignId", std::move(campaign)}};
  }
  // The status and query go through json_text, so quotes in them reach the command as text and
  // cannot break the JSON. An empty status or query filters nothing.
  json::Value page(const std::string& campaign, std::uint32_t offset, std::uint32_t limit,
                   std::string_view status, std::string_view query) {
    return ok("publish_tasks", R"({"campaignId":)" + json_text(campaign) + R"(,"offset":)" +
                                   std::to_string(offset) + R"(,"limit":)" + std::to_string(limit) +
                                   R"(,"status":)" + json_text(status) + R"(,"query":)" +
                                   json_text(query) + "}");
  }
  std::string campaign;
};

TEST_F(PublishTasksTest, a_new_task_gets_its_defaults_only_where_keys_are_missing_or_null) {
  const std::string a = Uuid::new_v4().to_string();
  const std::string b = Uuid::new_v4().to_string();
  json::Value second = task(b, campaign);
  // A null counts as missing and gets the default, while an empty string, a given time and even a
  // numeric status are kept as sent.
  second["notes"] = nullptr;
  second["copyId"] = "";
  second["createdAt"] = "kept";
  second["status"] = 3;
  second["extra"] = json::Value{{"z", 1}, {"a", 2}};
  ASSERT_EQ(save(json::Value::array({task(a, campaign), second})), shell::Reply::success("null"));

  const json::Value first = stored_document("publish_tasks", a);
  EXPECT_EQ(column("publish_tasks", "status", a), "DRAFT");
  // The default DRAFT goes to the column alone; the document gains no status key.
  EXPECT_EQ(first.count("status"), 0u);
  // The fixture's manual clock stands at 1700000000 seconds, which is this time in UTC.
  EXPECT_EQ(first["createdAt"], "2023-11-14T22:13:20+00:00");
  EXPECT_EQ(first["updatedAt"], first["createdAt"]);
  EXPECT_EQ(first["notes"], "");
  EXPECT_TRUE(Uuid::parse(first["copyId"].get<std::string>()));

  // The exact text pins the key order: keys are sorted at each level, so "extra" sent as z, a is
  // stored as a, z.
  EXPECT_EQ(stored_text("publish_tasks", b),
            R"({"campaignId":")" + campaign +
                R"(","copyId":"","createdAt":"kept","extra":{"a":2,"z":1},"id":")" + b +
                R"(","notes":"","status":3,"updatedAt":"2023-11-14T22:13:20+00:00"})");
  // The status 3 stays in the document, but the column takes DRAFT because the value is not a
  // string.
  EXPECT_EQ(column("publish_tasks", "status", b), "DRAFT");
}

TEST_F(PublishTasksTest, a_batch_is_stored_whole_or_not_at_all) {
  const std::string first = Uuid::new_v4().to_string();
  const std::string transferring = Uuid::new_v4().to_string();
  ASSERT_EQ(save(json::Value::array({task(transferring, campaign)})),
            shell::Reply::success("null"));
  // A stored task in this state refuses a new save, which the last case below needs.
  sql("UPDATE publish_tasks SET status='TRANSFERRING' WHERE id='" + transferring + "'");

  auto bad_status = task(Uuid::new_v4().to_string(), campaign);
  bad_status["status"] = "draft";
  auto empty_status = task(Uuid::new_v4().to_string(), campaign);
  empty_status["status"] = "";
  auto big = task(Uuid::new_v4().to_string(), campaign);
  big["notes"] = std::string(100000, 'x');
  const std::string id = Uuid::new_v4().to_string();
  // With two 36-character ids the bare task takes 97 bytes and the empty notes key 11, which
  // leaves 99892 for the text. The save further down accepts it although the defaults then make
  // the stored document longer, so the limit applies to the task as sent.
  auto exactly = task(id, campaign);
  // {"campaignId":"<36>","id":"<36>","notes":"..."} at exactly 100000 bytes.
  exactly["notes"] = std::string(100000 - json::write_compact(task(id, campaign)).size() -
                                     std::string(R"(,"notes":"")").size(),
                                 'x');
  struct Case {
    json::Value bad;
    std::string_view answer;
  };
  // Each entry breaks one rule. A value that is not an object and a task without an id get the
  // same answer as a malformed id. Status names must match exactly, so "draft" and an empty string
  // are refused, unlike the number 3 in the test above.
  const std::vector<Case> cases = {
      {json::Value(5), kTaskIdInvalid},
      {json::Value{{"campaignId", campaign}}, kTaskIdInvalid},
      {task("not-a-uuid", campaign), kTaskIdInvalid},
      {json::Value{{"id", Uuid::new_v4().to_string()}, {"campaignId", 1}}, kTaskCampaignInvalid},
      {big, kTaskTooLong},
      {task(Uuid::new_v4().to_string(), "no-such"), kTaskCampaignMissing},
      {bad_status, kTaskStatusInvalid},
      {empty_status, kTaskStatusInvalid},
      {task(transferring, campaign), kTaskTransferring},
  };
  for (const Case& c : cases) {
    // The bad task stands last, so two good ones have been passed before the refusal and must
    // leave nothing behind.
    EXPECT_EQ(save(json::Value::array({task(first, campaign), exactly, c.bad})), error(c.answer))
        << json::write_compact(c.bad).substr(0, 80);
    // The one row is the transferring task saved at the start.
    EXPECT_EQ(count("SELECT count(*) FROM publish_tasks"), 1) << "nothing of the batch stays";
  }
  // The second copy of an id sees the first one's TRANSFERRING status in the same batch.
  auto moving = task(first, campaign);
  moving["status"] = "TRANSFERRING";
  // The refusal drops both copies, which is why the same id can be saved as a new task on the next
  // line.
  EXPECT_EQ(save(json::Value::array({moving, task(first, campaign)})), error(kTaskTransferring));
  EXPECT_EQ(save(json::Value::array({task(first, campaign), exactly})),
            shell::Reply::success("null"));
  // The transferring task, the first one and the one of exactly the largest size. Accepting the
  // last two also shows that the refusals above came from the bad entries.
  EXPECT_EQ(count("SELECT count(*) FROM publish_tasks"), 3);
}

TEST_F(PublishTasksTest, the_batch_limit_is_checked_before_the_database) {
  json::Value many = json::Value::array();
  // The id "x" is not a UUID, so an answer about the number of tasks shows that the count is
  // checked before any task is looked at.
  for (int i = 0; i < 1001; ++i)
    many.push_back(task("x", campaign));
  EXPECT_EQ(save(many), error(kTooManyTasks));
  EXPECT_EQ(save(json::Value::array()), shell::Reply::success("null"));
}

TEST_F(PublishTasksTest, a_resave_keeps_the_first_campaign_column_and_the_row_order) {
  const std::string other = make_campaign("other");
  const std::string a = Uuid::new_v4().to_string();
  const std::string b = Uuid::new_v4().to_string();
  ASSERT_TRUE(save(json::Value::array({task(a, campaign), task(b, campaign)})).ok);
  // The second save names another campaign. The document takes the new id but the campaign column
  // keeps the old one, and the query selects by the column, so the task stays listed under its
  // first campaign.
  auto moved = task(a, other);
  moved["status"] = "READY";
  ASSERT_TRUE(save(json::Value::array({moved})).ok);
  const auto listed = page(campaign, 0, 10, "", "");
  ASSERT_EQ(listed["total"], 2);
  // The resaved task still comes first, so saving again does not move its row behind the other.
  EXPECT_EQ(listed["items"][0]["id"], a);
  EXPECT_EQ(listed["items"][0]["campaignId"], other);
  EXPECT_EQ(page(other, 0, 10, "", "")["total"], 0);
  EXPECT_EQ(page(campaign, 0, 10, "READY", "")["total"], 1);
  // The status filter respects case, unlike the text query.
  EXPECT_EQ(page(campaign, 0, 10, "ready", "")["total"], 0);
}

TEST_F(PublishTasksTest, query_pages_filters_and_counts_unreadable_rows) {
  json::Value tasks = json::Value::array();
  for (int i = 0; i < 5; ++i) {
    auto one = task(Uuid::new_v4().to_string(), campaign);
    one["notes"] = i == 2 ? "Hello_World" : "plain";
    tasks.push_back(one);
  }
  ASSERT_TRUE(save(tasks).ok);
  // Written straight into the table, because the save command would not store text that is not
  // JSON. It contains "plain" so that it can match a text query as well.
  sql("INSERT INTO publish_tasks VALUES('broken','" + campaign + "','DRAFT','{oops plain')");
  struct Case {
    std::uint32_t offset;
    std::uint32_t limit;
    std::string query;
    std::int64_t total;
    std::size_t items;
  };
  // The total counts the matching rows before paging, the broken one included, while items holds
  // only readable documents. For "plain", four tasks and the broken row match, so the total is 5
  // with 4 items. With offset 4 and limit 2 the page covers the fifth and sixth rows, and the
  // sixth cannot be read, so one item is left.
  const std::vector<Case> cases = {
      {0, 1000, "", 6, 5}, // the broken row counts but is not listed
      {0, 0, "", 6, 1},    // limit 0 is one
      {4, 2, "", 6, 1},    // the page reaches the broken row
      {6, 10, "", 6, 0},
      {0, 10, "%", 6, 5},
      {0, 10, "_", 6, 5},
      {0, 10, "hello", 1, 1}, // ASCII letters regardless of case
      {0, 10, "o_w", 1, 1},   // "_" is a wildcard
      {0, 10, "plain", 5, 4},
      {0, 10, "notes", 5, 5},       // keys match too
      {0, 10, "' OR 1=1 --", 0, 0}, // bound, never spliced
  };
  for (const Case& c : cases) {
    const auto reply = page(campaign, c.offset, c.limit, "", c.query);
    EXPECT_EQ(reply["total"], c.total) << c.query << " " << c.offset;
    EXPECT_EQ(reply["items"].size(), c.items) << c.query << " " << c.offset;
  }
  // An unknown campaign is not an error: it gives an empty page.
  EXPECT_EQ(json::write_compact(page("none", 0, 1, "", "")), R"({"items":[],"total":0})");
}

} // namespace
} // namespace kavro::publish

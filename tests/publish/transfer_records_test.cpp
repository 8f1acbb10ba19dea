// The transfer records: status and progress writes with their publish tasks, links, the records
// of pairs that cannot start, and the transfer list.
#include "publish/detail/publish_records.hpp"
#include "publish/detail/transfer_records.hpp"
#include "publish/detail/transfer_updates.hpp"
#include "tests/publish/publish_fixture.hpp"

#include <gtest/gtest.h>

namespace kavro::publish {
namespace {

namespace sqlite = assets::sqlite;

// Checks the functions that write transfer rows by calling them straight on the fixture's
// database, without running any job. Tests insert a row with a chosen JSON document, call a
// status, progress or link helper, and compare the returned value with the stored document, the
// status column and the linked publish tasks. The helpers pass the fixture's clock, so times and
// speeds depend on how far a test advances it. The list of transfers is read through its command
// instead.
class TransferRecordsTest : public testing::PublishFixture {
protected:
  void SetUp() override {
    PublishFixture::SetUp();
    // Publish tasks need a campaign, and it can be made once the base fixture is up.
    campaign = make_campaign();
  }

  // A transfer row written as the queue writes one.
  void insert_transfer(const std::string& id, std::string_view data,
                       std::string_view status = "WAITING") {
    // Asset "a" and device "d" are fixed, so publish tasks meant to match are made with the same
    // pair. The texts are pasted between single quotes, so they must not contain one.
    sql("INSERT INTO transfer_tasks VALUES('" + id + "','a','d','" + std::string(status) + "','" +
        std::string(data) + "')");
  }
  Result<json::Value> status(const std::string& id, std::string_view state,
                             std::optional<std::string> error = {},
                             std::optional<std::string> remote = {}) {
    // The function needs an open connection, which db lends for the length of the call; the lambda
    // can therefore capture its arguments by reference.
    return db([&](sqlite::Database& connection) {
      return update_transfer_task_status(connection, id, state, error, remote, clock);
    });
  }
  Result<json::Value> progress(const std::string& id, std::uint64_t total, std::uint32_t percent,
                               MonotonicTime started) {
    // `started` is the moment the push began; the elapsed time is measured from it to the clock's
    // present time.
    return db([&](sqlite::Database& connection) {
      return store_transfer_progress(connection, id, total, percent, started, clock);
    });
  }
  Status link(const std::string& transfer, const std::string& task) {
    return db([&](sqlite::Database& connection) {
      return link_transfer_to_publish_task(connection, transfer, task);
    });
  }

  std::string campaign;
};

TEST_F(TransferRecordsTest, status_changes_set_their_keys_and_move_linked_publish_tasks) {
  struct Case {
    std::string_view status;
    std::optional<std::string> error;
    std::optional<std::string> remote;
    json::Value progress;
    json::Value bytes;
    json::Value speed;
    std::string_view task_status;
  };
  // Each row starts at progress 40, bytes 400 and speed 77. A running transfer keeps all three,
  // any end sets the speed to 0, and SUCCESS also raises progress to 100 and bytes to the total of
  // 1048576. A cancelled transfer leaves its publish tasks INTERRUPTED, not cancelled.
  const std::vector<Case> cases = {
      {"TRANSFERRING", {}, {}, 40, 400, 77, "TRANSFERRING"},
      {"SUCCESS", {}, "/sdcard/DCIM/Kavro/t.mp4", 100, 1048576, 0, "TRANSFERRED"},
      {"FAILED", "手机目录不可写", {}, 40, 400, 0, "FAILED"},
      {"CANCELLED", "CANCELLED", {}, 40, 400, 0, "INTERRUPTED"},
  };
  for (const Case& c : cases) {
    const std::string id = Uuid::new_v4().to_string();
    const std::string linked = make_task(campaign, "a", "d");
    // This task is named in the transfer's document as well as in the relations, while the other
    // one is in the relations alone. Both have to move.
    const std::string named = make_task(campaign, "a", "d");
    insert_transfer(id, R"({"id":")" + id + R"(","progress":40,"bytes":400,"speed":77,)" +
                            R"("total":1048576,"error":"old","publishTaskId":")" + named +
                            R"(","keep":true})");
    sql("INSERT INTO asset_transfer_relations VALUES('" + id + "','" + linked + "'),('" + id +
        "','" + named + "')");
    // Gives each round a new time, so an updatedAt value cannot be mistaken for that of the round
    // before.
    clock.advance(std::chrono::microseconds(1500));
    auto updated = status(id, c.status, c.error, c.remote);
    ASSERT_TRUE(updated) << updated.error().message;
    const json::Value stored = stored_document("transfer_tasks", id);
    EXPECT_EQ(stored, *updated);
    EXPECT_EQ(column("transfer_tasks", "status", id), c.status);
    EXPECT_EQ(stored["status"], c.status);
    // The row was inserted with the error "old", so a call without an error has to overwrite it
    // with null and not leave it standing.
    EXPECT_EQ(stored["error"], c.error ? json::Value(*c.error) : json::Value(nullptr));
    EXPECT_EQ(stored["remotePath"], c.remote ? json::Value(*c.remote) : json::Value(nullptr));
    EXPECT_EQ(stored["progress"], c.progress) << c.status;
    EXPECT_EQ(stored["bytes"], c.bytes) << c.status;
    EXPECT_EQ(stored["speed"], c.speed) << c.status;
    // Keys the update does not know must survive it.
    EXPECT_EQ(stored["keep"], true);
    for (const std::string& task : {linked, named}) {
      const json::Value document = stored_document("publish_tasks", task);
      EXPECT_EQ(column("publish_tasks", "status", task), c.task_status);
      EXPECT_EQ(document["status"], c.task_status);
      EXPECT_EQ(document["transferId"], id);
      // The transfer and its publish tasks get one and the same time stamp.
      EXPECT_EQ(document["updatedAt"], stored["updatedAt"]);
    }
  }
}

TEST_F(TransferRecordsTest, status_change_failures_name_what_could_not_be_read) {
  EXPECT_EQ(status("missing", "FAILED"),
            Result<json::Value>(fail("本地发布记录操作失败：Query returned no rows")));
  // One document is not JSON at all, the other is valid JSON but not an object. Both count as
  // damaged.
  insert_transfer("broken", "{x");
  insert_transfer("array", "[1]");
  EXPECT_EQ(status("broken", "FAILED"), Result<json::Value>(fail(kTransferRecordDamaged)));
  EXPECT_EQ(status("array", "FAILED"), Result<json::Value>(fail(kTransferRecordDamaged)));
  EXPECT_EQ(column("transfer_tasks", "status", "array"), "WAITING") << "nothing written";

  // A named publish task without a row is passed over; a damaged one ends the call after the
  // transfer row was written.
  insert_transfer("t", R"({"publishTaskId":"nobody"})");
  EXPECT_TRUE(status("t", "TRANSFERRING"));
  const std::string task = make_task(campaign, "a", "d");
  sql("INSERT INTO asset_transfer_relations VALUES('t','" + task +
      "');"
      "UPDATE publish_tasks SET data='{x' WHERE id='" +
      task + "'");
  EXPECT_EQ(status("t", "SUCCESS"), Result<json::Value>(fail(kPublishTaskDamaged)));
  // The call failed, yet the transfer's new status stays: the transfer row is not rolled back when
  // a publish task cannot be updated.
  EXPECT_EQ(column("transfer_tasks", "status", "t"), "SUCCESS");
  // A null document is treated as an empty object, so the result holds just the keys that a status
  // change writes. Its time is a fixed text because this test never advances the clock.
  insert_transfer("null", "null");
  auto from_null = status("null", "FAILED", "e");
  ASSERT_TRUE(from_null);
  EXPECT_EQ(
      json::write_compact_sorted(*from_null),
      R"({"error":"e","remotePath":null,"speed":0,"status":"FAILED","updatedAt":"2023-11-14T22:13:20+00:00"})");
}

TEST_F(TransferRecordsTest, progress_clamps_and_computes_bytes_and_speed) {
  struct Case {
    std::uint64_t total;
    std::uint32_t percent;
    std::chrono::nanoseconds elapsed;
    std::uint64_t progress;
    std::uint64_t bytes;
    std::uint64_t speed;
  };
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // Bytes are total times percent over 100, and speed is bytes over seconds: 4000 at 50% in 2 s
  // gives 2000 and 1000. At 100% progress stops at 99 while bytes reach the full 4000. 5 ms counts
  // as 0.01 s, so 100 bytes give 10000 and not 20000. For the largest total the product would
  // overflow; it stops at the maximum, which leaves max / 100 after the division.
  const std::vector<Case> cases = {
      {4000, 50, std::chrono::seconds(2), 50, 2000, 1000},
      {4000, 100, std::chrono::seconds(4), 99, 4000, 1000},
      {1000, 10, std::chrono::milliseconds(5), 10, 100, 10000}, // at least 0.01 s
      {max, 50, std::chrono::seconds(1), 50, max / 100,
       static_cast<std::uint64_t>(static_cast<double>(max / 100))},
      {0, 0, std::chrono::seconds(1), 0, 0, 0},
  };
  for (const Case& c : cases) {
    const std::string id = Uuid::new_v4().to_string();
    insert_transfer(id, R"({"status":"TRANSFERRING","keep":1})", "TRANSFERRING");
    // Read before the clock moves, so the elapsed time is exactly that of the case.
    const MonotonicTime started = clock.now_monotonic();
    clock.advance(c.elapsed);
    auto stored = progress(id, c.total, c.percent, started);
    ASSERT_TRUE(stored) << stored.error().message;
    EXPECT_EQ((*stored)["progress"], c.progress) << c.total << " " << c.percent;
    EXPECT_EQ((*stored)["bytes"], c.bytes) << c.total << " " << c.percent;
    EXPECT_EQ((*stored)["speed"], c.speed) << c.total << " " << c.percent;
    EXPECT_EQ(stored_document("transfer_tasks", id), *stored);
    EXPECT_EQ(column("transfer_tasks", "status", id), "TRANSFERRING");
  }
  const MonotonicTime now = clock.now_monotonic();
  // A missing row has its own message here, unlike a status change, which passes on the database's
  // text.
  EXPECT_EQ(progress("missing", 1, 1, now), Result<json::Value>(fail(kTransferRecordUnavailable)));
  insert_transfer("broken", "{x");
  EXPECT_EQ(progress("broken", 1, 1, now), Result<json::Value>(fail(kTransferRecordDamaged)));
}

TEST_F(TransferRecordsTest, links_need_the_same_asset_and_device_and_list_ids_in_order) {
  insert_transfer("t", R"({"assetId":"a","deviceId":"d","publishTaskId":null})");
  // The higher id is saved and linked first, so a list in the order of linking would differ from
  // the sorted one expected below.
  const std::string second = "ffffffff-0000-4000-8000-000000000000";
  const std::string first = "00000000-0000-4000-8000-000000000000";
  for (const std::string& id : {second, first}) {
    ASSERT_EQ(invoke("publish_save", R"({"tasks":[{"id":")" + id + R"(","campaignId":")" +
                                         campaign + R"(","assetId":"a","deviceId":"d"}]})"),
              shell::Reply::success("null"));
  }
  EXPECT_TRUE(link("t", second));
  // Linking the same pair again succeeds and adds nothing, which is why two relations are counted
  // after three calls.
  EXPECT_TRUE(link("t", second));
  EXPECT_TRUE(link("t", first));
  EXPECT_EQ(count("SELECT count(*) FROM asset_transfer_relations"), 2);
  EXPECT_EQ(stored_document("transfer_tasks", "t")["publishTaskIds"],
            json::Value::array({first, second}));
  // The single-task key is left as it was; links go into the list.
  EXPECT_EQ(stored_document("transfer_tasks", "t")["publishTaskId"], nullptr);

  const std::string other_device = make_task(campaign, "a", "x");
  const std::string no_asset = make_task(campaign, "a", "d");
  // Just the document loses its assetId and the row stays otherwise untouched, so the refusal
  // shows that the comparison reads the document.
  sql("UPDATE publish_tasks SET data=json_remove(data,'$.assetId') WHERE id='" + no_asset + "'");
  EXPECT_EQ(link("t", other_device), Status(fail(kPublishTaskMismatch)));
  EXPECT_EQ(link("t", no_asset), Status(fail(kPublishTaskMismatch)));
  EXPECT_EQ(link("t", "nobody"), Status(fail("本地发布记录操作失败：Query returned no rows")));
  EXPECT_EQ(link("nobody", first), Status(fail("本地发布记录操作失败：Query returned no rows")));
  insert_transfer("broken", "{x");
  EXPECT_EQ(link("broken", first), Status(fail(kTransferRecordDamaged)));
  // The same task was a mismatch a moment ago. Once its document no longer parses, damage is what
  // gets reported.
  sql("UPDATE publish_tasks SET data='{x' WHERE id='" + no_asset + "'");
  EXPECT_EQ(link("t", no_asset), Status(fail(kPublishTaskDamaged)));
  // None of the refused links left a relation behind.
  EXPECT_EQ(count("SELECT count(*) FROM asset_transfer_relations"), 2);
}

TEST_F(TransferRecordsTest, the_list_pages_newest_first_and_skips_rows_that_do_not_parse) {
  insert_transfer("A", R"({"id":"A","z":1,"b":2})");
  insert_transfer("B", "{broken");
  insert_transfer("C", R"({"id":"C"})");
  // Newest first the rows are C, B, A. The page of two covers C and B, and B is dropped because it
  // does not parse; the page is not filled up with A.
  EXPECT_EQ(invoke("asset_transfers", R"({"offset":0,"limit":2})"),
            shell::Reply::success(R"([{"id":"C"}])"));
  // The offset counts stored rows, the unreadable B included, so A is at offset 2. Its keys come
  // out sorted, not in the order they were inserted.
  EXPECT_EQ(invoke("asset_transfers", R"({"offset":2,"limit":2})"),
            shell::Reply::success(R"([{"b":2,"id":"A","z":1}])"));
  // A limit of 0 still returns one row.
  EXPECT_EQ(invoke("asset_transfers", R"({"offset":0,"limit":0})"),
            shell::Reply::success(R"([{"id":"C"}])"));
  EXPECT_EQ(invoke("asset_transfers", R"({"offset":3,"limit":1000})"), shell::Reply::success("[]"));
  // The document is stored as a blob and not as text. That is a failure to read the column, which
  // ends the whole command, whereas text that does not parse is just skipped.
  sql("INSERT INTO transfer_tasks VALUES('D','a','d','WAITING',x'7b7d')");
  const auto blob = invoke("asset_transfers", R"({"offset":0,"limit":5})");
  EXPECT_FALSE(blob.ok);
  EXPECT_TRUE(blob.json.starts_with("\"本地发布记录操作失败：")) << blob.json;
}

} // namespace
} // namespace kavro::publish

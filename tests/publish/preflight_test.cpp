// The publish preflight through its command, against real files and the test's device map.
#include "publish/detail/preflight.hpp"
#include "tests/publish/publish_fixture.hpp"

#include <gtest/gtest.h>

namespace kavro::publish {
namespace {

using testing::sample_asset;

// Gives each test a campaign and one mapped device. No adb server or phone is started: whether a
// device counts as online follows from the onlineIds argument and the map.
class PreflightTest : public testing::PublishFixture {
protected:
  void SetUp() override {
    PublishFixture::SetUp();
    campaign = make_campaign();
    devices.put("phone", "serial-1");
  }

  // An asset whose file exists under the media folder with `bytes`, recorded as `size`.
  std::string asset(std::string_view status = "READY", std::optional<std::uint64_t> size = {}) {
    auto record = sample_asset("clip.txt");
    record.original_path = write_media(record.id + ".txt", "0123456789").string();
    // Ten is the true length of the text written above, so passing 11 makes the record disagree
    // with its file.
    record.size = size.value_or(10);
    record.status = std::string(status);
    insert(record);
    return record.id;
  }
  // Expects the command to succeed; tests of a refusal call invoke directly instead.
  json::Value preflight(const std::vector<std::string>& ids,
                        const std::vector<std::string>& online) {
    return ok("publish_preflight", R"({"taskIds":)" + json::write_compact(json::Value(ids)) +
                                       R"(,"onlineIds":)" +
                                       json::write_compact(json::Value(online)) + "}");
  }

  std::string campaign;
};

TEST_F(PreflightTest, finds_issues_in_order_and_moves_the_status) {
  auto missing_file = sample_asset("gone.txt");
  // The path lies in the media folder but nothing is written there, so the record exists without
  // its file.
  missing_file.original_path = (media / "gone.txt").string();
  insert(missing_file);
  struct Case {
    std::string asset_id;
    std::string device;
    std::string status; // empty: no "status" key
    json::Value issues;
    // The status expected afterwards, both in the answer and in the table's column.
    std::string_view after;
  };
  // Without issues a task becomes READY, even from FAILED or INTERRUPTED; with issues it becomes
  // DRAFT, but TRANSFERRING and PENDING_PUBLISH stay as they are. "offline" is absent from the
  // online list, while "unmapped" is on it but has no serial, and both give the same issue. The
  // order within a list counts: asset issues come before the device's, and a changed size before a
  // missing verification.
  const std::vector<Case> cases = {
      {asset(), "phone", "", json::Value::array(), "READY"},
      {asset(), "phone", "FAILED", json::Value::array(), "READY"},
      {asset(), "phone", "INTERRUPTED", json::Value::array(), "READY"},
      {asset(), "offline", "READY", json::Value::array({kIssueDeviceOffline}), "DRAFT"},
      {asset(), "unmapped", "READY", json::Value::array({kIssueDeviceOffline}), "DRAFT"},
      {asset("CHECKING", 11), "phone", "DRAFT",
       json::Value::array({kIssueSizeChanged, kIssueNotVerified}), "DRAFT"},
      {missing_file.id, "phone", "DRAFT", json::Value::array({kIssueFileUnreachable}), "DRAFT"},
      {"not-an-asset", "", "DRAFT", json::Value::array({kIssueAssetMissing, kIssueDeviceOffline}),
       "DRAFT"},
      {"not-an-asset", "phone", "TRANSFERRING", json::Value::array({kIssueAssetMissing}),
       "TRANSFERRING"},
      {"not-an-asset", "phone", "PENDING_PUBLISH", json::Value::array({kIssueAssetMissing}),
       "PENDING_PUBLISH"},
  };
  std::vector<std::string> ids;
  for (const Case& c : cases) {
    // The text is spliced in after the deviceId value, so it brings its own leading comma, as in
    // ,"status":"FAILED".
    const std::string extra = c.status.empty() ? "" : R"(,"status":")" + c.status + "\"";
    ids.push_back(make_task(campaign, c.asset_id, c.device, extra));
  }
  // Makes each column agree with its document before the check. The first case has no status key,
  // so json_extract gives NULL and its row is left as saved.
  sql("UPDATE publish_tasks SET status=json_extract(data,'$.status') WHERE "
      "json_extract(data,'$.status') IS NOT NULL");
  const std::string updated_at = stored_document("publish_tasks", ids[0])["updatedAt"];
  // With the clock moved on, a preflight that stamped updatedAt would store a different time and
  // be noticed below.
  clock.advance(std::chrono::seconds(5));
  const json::Value answer = preflight(ids, {"phone", "unmapped"});
  ASSERT_EQ(answer.size(), cases.size());
  // Answers come back in the order of the ids sent, so one index serves the case, its id and its
  // answer. Each answer is also the whole document as stored.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(answer[i]["preflight"], c.issues) << i;
    EXPECT_EQ(answer[i]["status"], c.after) << i;
    EXPECT_EQ(column("publish_tasks", "status", ids[i]), c.after) << i;
    EXPECT_EQ(stored_document("publish_tasks", ids[i]), answer[i]) << i;
  }
  EXPECT_EQ(answer[0]["updatedAt"], updated_at) << "the preflight does not stamp the task";
  // The first task was saved without a status key, so the raw text shows that the preflight added
  // one.
  EXPECT_TRUE(stored_text("publish_tasks", ids[0]).find(R"(,"preflight":[],"status":"READY",)") !=
              std::string::npos)
      << stored_text("publish_tasks", ids[0]);
}

TEST_F(PreflightTest, a_repeated_id_is_checked_twice_and_a_failure_keeps_earlier_updates) {
  const std::string first = make_task(campaign, asset(), "phone");
  // No device is online here, so both answers carry the offline issue and the task does not become
  // READY yet.
  const json::Value twice = preflight({first, first}, {});
  ASSERT_EQ(twice.size(), 2u);
  EXPECT_EQ(twice[1], twice[0]);
  EXPECT_EQ(preflight({}, {}), json::Value::array());

  EXPECT_EQ(invoke("publish_preflight",
                   R"({"taskIds":[")" + first + R"(","missing"],"onlineIds":["phone"]})"),
            error("本地发布记录操作失败：Query returned no rows"));
  // READY can come only from the call that failed: it handled this id before reaching "missing",
  // and that update was not rolled back.
  EXPECT_EQ(column("publish_tasks", "status", first), "READY");

  const std::string broken = make_task(campaign, "a", "phone");
  // The text is valid JSON but not an object, which is enough for the document to count as
  // damaged.
  sql("UPDATE publish_tasks SET data='[1]' WHERE id='" + broken + "'");
  EXPECT_EQ(invoke("publish_preflight", R"({"taskIds":[")" + broken + R"("],"onlineIds":[]})"),
            error(kTaskDocumentDamaged));
  EXPECT_EQ(stored_text("publish_tasks", broken), "[1]") << "nothing written";
}

TEST_F(PreflightTest, a_poisoned_device_map_ends_the_call_only_when_it_is_consulted) {
  const std::string task = make_task(campaign, asset(), "phone");
  devices.poison();
  // The task's device is not in the online list, which settles the issue before the map is asked.
  EXPECT_EQ(preflight({task}, {"other"})[0]["preflight"],
            json::Value::array({kIssueDeviceOffline}));
  // Now the device is listed as online, so its serial is looked up and the map's failure ends the
  // whole call instead of becoming an issue.
  EXPECT_EQ(invoke("publish_preflight", R"({"taskIds":[")" + task + R"("],"onlineIds":["phone"]})"),
            error(kDeviceMapBusy));
}

} // namespace
} // namespace kavro::publish

/*
 * Checks publish tasks against the asset library, the file system and the local device map, and
 * stores what it finds. For each id the task's document is read, the asset and device checks fill
 * an array of issues, and the array decides the status unless the task is under way or delivered.
 * Findings about the asset or device become issues in the document, whereas a damaged document, a
 * busy device map or a failed task query ends the whole call.
 */
#include "publish/detail/preflight.hpp"

#include "assets/db/asset.hpp"
#include "assets/db/asset_store.hpp"
#include "publish/detail/publish_records.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <system_error>

namespace kavro::publish {
namespace {

namespace sqlite = assets::sqlite;

// Statuses of tasks under way or delivered: the preflight never moves them.
constexpr std::array<std::string_view, 4> kKeptStatuses = {"TRANSFERRING", "TRANSFERRED",
                                                           "COMPLETED", "PENDING_PUBLISH"};

// Adds its findings to `issues` and never fails. Without an asset record there is no path, size or
// status to compare, so that issue stands alone; the later checks are independent and can add up
// to three together.
void check_asset(sqlite::Database& db, const json::Value& task,
                 const shell::PathPolicySettings& policy, json::Value& issues) {
  auto asset = assets::load_asset(db, text_member(task, "assetId"));
  if (!asset) {
    issues.push_back(kIssueAssetMissing);
    return;
  }
  if (!shell::validate_asset_file_path(asset->original_path, policy))
    issues.push_back(kIssueFileUnreachable);
  // The size of the path as stored, links followed; a file that cannot be read is the path
  // check's finding, not this one's.
  std::error_code error;
  // The error_code overload reports a missing file through `error` instead of throwing.
  const auto size = std::filesystem::file_size(asset->original_path, error);
  if (!error && size != asset->size)
    issues.push_back(kIssueSizeChanged);
  if (asset->status != assets::kStatusReady)
    issues.push_back(kIssueNotVerified);
}

// The device passes when it is online and a key of the local device map.
Result<bool> device_passes(std::string_view device_id, const std::vector<std::string>& online_ids,
                           const DeviceLookup& lookup) {
  if (std::find(online_ids.begin(), online_ids.end(), device_id) == online_ids.end())
    return false;
  // Calling an empty std::function would throw, so without a look-up the device just does not
  // pass.
  if (!lookup)
    return false;
  auto serial = lookup(device_id);
  // A failed look-up says nothing about the device, so it becomes an error and not an offline
  // finding.
  if (!serial)
    return fail(kDeviceMapBusy);
  return serial->has_value();
}

Result<json::Value> preflight_one(sqlite::Database& db, const std::string& id,
                                  const std::vector<std::string>& online_ids,
                                  const DeviceLookup& lookup,
                                  const shell::PathPolicySettings& policy) {
  auto stored = select_text(db, "SELECT data FROM publish_tasks WHERE id=?", id);
  if (!stored)
    return fail(publish_db_error(stored.error()));
  auto task = read_document(*stored, kTaskDocumentDamaged);
  if (!task)
    return std::unexpected(task.error());

  json::Value issues = json::Value::array();
  check_asset(db, *task, policy, issues);
  auto passes = device_passes(text_member(*task, "deviceId"), online_ids, lookup);
  if (!passes)
    return std::unexpected(passes.error());
  if (!*passes)
    issues.push_back(kIssueDeviceOffline);

  // Judged by the document's status, not the column's; a missing or non-text status counts as not
  // kept.
  auto status = task->find("status");
  const bool kept = status != task->end() && status->is_string() &&
                    std::find(kKeptStatuses.begin(), kKeptStatuses.end(),
                              status->get_ref<const std::string&>()) != kKeptStatuses.end();
  // With one issue a READY task falls back to DRAFT, and a later run without issues makes it READY
  // again. A TRANSFERRED task with the same issue stays TRANSFERRED but still records it.
  if (!kept)
    (*task)["status"] = issues.empty() ? "READY" : "DRAFT";
  (*task)["preflight"] = std::move(issues);

  // The status is text by now: either it was kept, which requires text, or it was just set. Column
  // and document therefore get the same value.
  const std::string column = (*task)["status"].get<std::string>();
  const std::string text = write_document(*task);
  if (auto updated =
          db.execute("UPDATE publish_tasks SET status=?,data=? WHERE id=?", column, text, id);
      !updated)
    return fail(publish_db_error(updated.error()));
  // Parses the very text that was stored, so the answer matches the row.
  return read_document(text, kTaskDocumentDamaged);
}

} // namespace

Result<json::Value> preflight_publish_tasks(sqlite::Database& db,
                                            const std::vector<std::string>& task_ids,
                                            const std::vector<std::string>& online_ids,
                                            const DeviceLookup& lookup,
                                            const shell::PathPolicySettings& policy) {
  json::Value results = json::Value::array();
  // The first failure drops the results gathered so far, but the updates of earlier tasks are not
  // undone here.
  for (const std::string& id : task_ids) {
    auto task = preflight_one(db, id, online_ids, lookup, policy);
    if (!task)
      return std::unexpected(task.error());
    results.push_back(std::move(*task));
  }
  return results;
}

} // namespace kavro::publish

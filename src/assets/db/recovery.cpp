/*
 * Walks the work an earlier run left open and either hands it on or closes it. Asset ids go to the
 * scheduling callback first; then each task table is read whole into memory and its rows are
 * rewritten one by one. The first error ends the run, and what was scheduled or updated before it
 * stays so. A later run finds only the rest of the tasks, because an updated row no longer matches
 * its table's select.
 */
#include "assets/db/recovery.hpp"

#include "core/json/reader.hpp"
#include "core/json/writer.hpp"

#include <array>
#include <vector>

namespace kavro::assets {
namespace {

// Both updates take the document as the first parameter and the id as the second; the shared loop
// binds them in that order.
struct TaskTable {
  std::string_view select;
  std::string_view update;
};

// Transfers first: a publish task's state follows its transfers.
constexpr std::array<TaskTable, 2> kTaskTables = {{
    {"SELECT id,data FROM transfer_tasks WHERE status IN ('WAITING','TRANSFERRING')",
     "UPDATE transfer_tasks SET status='INTERRUPTED',data=? WHERE id=?"},
    {"SELECT id,data FROM publish_tasks WHERE status IN ('WAITING','TRANSFERRING')",
     "UPDATE publish_tasks SET status='INTERRUPTED',data=? WHERE id=?"},
}};

struct TaskRow {
  std::string id;
  std::string data;
};

sqlite::DbResult<std::vector<std::string>> checking_asset_ids(sqlite::Database& db) {
  // One run takes at most 10000 ids; with 10001 assets in this state, one is not handed over.
  auto statement = db.prepare(
      "SELECT id FROM assets WHERE json_extract(data,'$.status')='CHECKING' LIMIT 10000");
  if (!statement)
    return sqlite::db_fail(std::move(statement.error()));
  std::vector<std::string> ids;
  auto walked = statement->for_each_row([&](const sqlite::Statement& row) -> sqlite::DbStatus {
    auto id = row.text(0);
    if (!id)
      return sqlite::db_fail(std::move(id.error()));
    ids.push_back(std::move(*id));
    return {};
  });
  if (!walked)
    return sqlite::db_fail(std::move(walked.error()));
  return ids;
}

// Collects the rows before any of them is updated, since the updates change the very status column
// the select filters on.
sqlite::DbResult<std::vector<TaskRow>> open_task_rows(sqlite::Database& db, std::string_view sql) {
  auto statement = db.prepare(sql);
  if (!statement)
    return sqlite::db_fail(std::move(statement.error()));
  std::vector<TaskRow> rows;
  auto walked = statement->for_each_row([&](const sqlite::Statement& row) -> sqlite::DbStatus {
    auto id = row.text(0);
    auto data = row.text(1);
    if (!id || !data)
      return sqlite::db_fail(!id ? std::move(id.error()) : std::move(data.error()));
    rows.push_back(TaskRow{std::move(*id), std::move(*data)});
    return {};
  });
  if (!walked)
    return sqlite::db_fail(std::move(walked.error()));
  return rows;
}

// The task document with its status "INTERRUPTED", compact with keys in byte order. A document
// that is valid JSON but no object (nor null) cannot carry a status and counts as damaged.
Result<std::string> interrupted_document(std::string_view data) {
  auto document = json::parse(data);
  if (!document)
    return fail(kTaskRecordDamaged);
  // A stored null is treated as an empty document and becomes {"status":"INTERRUPTED"}; a number,
  // string or array is refused below.
  if (document->is_null())
    *document = json::Value::object();
  if (!document->is_object())
    return fail(kTaskRecordDamaged);
  (*document)["status"] = "INTERRUPTED";
  return json::write_compact_sorted(*document);
}

} // namespace

Status recover_interrupted_work(sqlite::Database& db, const AssetDbOptions& options) {
  auto ids = checking_asset_ids(db);
  if (!ids)
    return fail(asset_db_error(ids.error()));
  // Without a callback the ids are still read, so a failing query stops the recovery either way,
  // but the assets stay as they are.
  if (options.schedule_metadata) {
    for (const std::string& id : *ids)
      options.schedule_metadata(id);
  }
  for (const TaskTable& table : kTaskTables) {
    auto rows = open_task_rows(db, table.select);
    if (!rows)
      return fail(asset_db_error(rows.error()));
    // Each update commits by itself: rows updated before a failure stay updated.
    for (const TaskRow& row : *rows) {
      // The document is built before the row is touched, so a damaged one leaves its own row
      // unchanged and ends the recovery there.
      auto document = interrupted_document(row.data);
      if (!document)
        return std::unexpected(document.error());
      if (auto updated = db.execute(table.update, *document, row.id); !updated)
        return fail(asset_db_error(updated.error()));
    }
  }
  return {};
}

} // namespace kavro::assets

/*
 * A transfer task is kept as a row of id, asset, device and status beside a JSON document that
 * repeats them. The lookup for an open task reads the status column, while listing reads only the
 * document, so both inserts write the same status to both places. Linking needs the transfer row
 * and the publish task to exist already, and it rewrites the transfer's document alone.
 */
#include "publish/detail/transfer_records.hpp"

#include "assets/db/asset_store.hpp"
#include "core/json/reader.hpp"
#include "core/uuid.hpp"
#include "publish/detail/publish_records.hpp"
#include "publish/detail/transfer_task.hpp"
#include "publish/detail/transfer_updates.hpp"

#include <algorithm>

namespace kavro::publish {
namespace {

namespace sqlite = assets::sqlite;

json::Value optional_text(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value(nullptr);
}

// A member as a value for comparison: a missing key counts as null.
json::Value member_or_null(const json::Value& document, std::string_view key) {
  auto found = document.find(key);
  return found == document.end() ? json::Value(nullptr) : *found;
}

} // namespace

Result<CreatedTransfer> create_transfer_task(sqlite::Database& db, std::string_view asset_id,
                                             std::string_view device_id,
                                             const std::optional<std::string>& publish_task_id,
                                             const shell::PathPolicySettings& policy,
                                             const Clock& clock) {
  // Only waiting or running tasks count as open, so a pair whose last transfer failed or was
  // cancelled gets a new task.
  auto open = db.query_optional_text("SELECT id FROM transfer_tasks WHERE asset_id=? AND "
                                     "device_id=? AND status IN ('WAITING','TRANSFERRING') LIMIT 1",
                                     asset_id, device_id);
  if (!open)
    return fail(publish_db_error(open.error()));
  auto asset = assets::load_asset(db, asset_id);
  if (!asset)
    return std::unexpected(asset.error());
  // The asset and its path are checked even when an open task was found, so a reused task is also
  // refused if its file no longer passes.
  auto file = shell::validate_asset_file_path(asset->original_path, policy);
  if (!file)
    return std::unexpected(file.error());
  // The false flag tells the caller that this task was made by an earlier call and must not be
  // given a second job.
  if (*open)
    return CreatedTransfer{std::move(**open), std::move(*file), false};

  json::Value task = json::Value::object();
  task["id"] = Uuid::new_v4().to_string();
  task["assetId"] = std::string(asset_id);
  task["assetName"] = asset->name;
  task["deviceId"] = std::string(device_id);
  task["status"] = std::string(kTransferWaiting);
  task["progress"] = 0;
  task["bytes"] = 0;
  task["total"] = asset->size;
  // This names the publish task of the creating request, or null. Later links leave it as it is
  // and fill "publishTaskIds" instead.
  task["publishTaskId"] = optional_text(publish_task_id);
  task["createdAt"] = now_rfc3339(clock);
  std::string id = task["id"].get<std::string>();
  if (auto inserted = db.execute("INSERT INTO transfer_tasks VALUES(?,?,?,?,?)", id, asset_id,
                                 device_id, kTransferWaiting, write_document(task));
      !inserted)
    return fail(publish_db_error(inserted.error()));
  return CreatedTransfer{std::move(id), std::move(*file), true};
}

Status insert_failed_transfer_task(sqlite::Database& db, std::string_view asset_id,
                                   std::string_view task_id, std::string_view device_id,
                                   const std::optional<std::string>& publish_task_id,
                                   const Clock& clock) {
  auto asset = assets::load_asset(db, asset_id);
  json::Value task = json::Value::object();
  task["id"] = std::string(task_id);
  task["assetId"] = std::string(asset_id);
  // An asset that cannot be loaded may be the very reason the pair failed, so the record is still
  // written, under a fallback name.
  task["assetName"] = asset ? asset->name : std::string(kAssetUnavailableName);
  task["deviceId"] = std::string(device_id);
  task["status"] = std::string(kTransferFailed);
  task["progress"] = 0;
  task["publishTaskId"] = optional_text(publish_task_id);
  task["createdAt"] = now_rfc3339(clock);
  // The row is failed from its first moment, so it never matches the open-task lookup and the pair
  // can be tried again. The reason is not stored here; the caller adds it with a status update.
  if (auto inserted = db.execute("INSERT INTO transfer_tasks VALUES(?,?,?,?,?)", task_id, asset_id,
                                 device_id, kTransferFailed, write_document(task));
      !inserted)
    return fail(publish_db_error(inserted.error()));
  return {};
}

Status link_transfer_to_publish_task(sqlite::Database& db, std::string_view transfer_id,
                                     std::string_view publish_task_id) {
  auto transfer_text = select_text(db, "SELECT data FROM transfer_tasks WHERE id=?", transfer_id);
  if (!transfer_text)
    return fail(publish_db_error(transfer_text.error()));
  auto transfer = read_document(*transfer_text, kTransferRecordDamaged);
  if (!transfer)
    return std::unexpected(transfer.error());
  auto task_text = select_text(db, "SELECT data FROM publish_tasks WHERE id=?", publish_task_id);
  if (!task_text)
    return fail(publish_db_error(task_text.error()));
  auto task = read_document(*task_text, kPublishTaskDamaged);
  if (!task)
    return std::unexpected(task.error());
  // The comparison runs before anything is written, so a mismatch leaves no relation behind. A key
  // missing on one side equals null or a missing key on the other; a transfer of asset "a1" does
  // not fit a task for "a2".
  if (member_or_null(*transfer, "assetId") != member_or_null(*task, "assetId") ||
      member_or_null(*transfer, "deviceId") != member_or_null(*task, "deviceId"))
    return fail(kPublishTaskMismatch);

  // OR IGNORE lets a link that is already stored pass instead of failing on a uniqueness conflict.
  if (auto linked = db.execute("INSERT OR IGNORE INTO asset_transfer_relations VALUES(?,?)",
                               transfer_id, publish_task_id);
      !linked)
    return fail(publish_db_error(linked.error()));
  // The list is rebuilt from the relation table rather than appended to, so linking the same task
  // again adds no second entry. After links to "p1" and "p2" it holds both, in no promised order.
  auto statement =
      db.prepare("SELECT publish_task_id FROM asset_transfer_relations WHERE job_id=?");
  if (!statement)
    return fail(publish_db_error(statement.error()));
  if (auto bound = statement->bind(1, transfer_id); !bound)
    return fail(publish_db_error(bound.error()));
  auto ids = select_texts(*statement);
  if (!ids)
    return fail(publish_db_error(ids.error()));
  (*transfer)["publishTaskIds"] = *ids;
  // The whole document read at the top is written back with one member replaced, so the read and
  // this write belong in one in_database call: a change stored between them would be lost.
  if (auto updated = db.execute("UPDATE transfer_tasks SET data=? WHERE id=?",
                                write_document(*transfer), transfer_id);
      !updated)
    return fail(publish_db_error(updated.error()));
  return {};
}

Result<json::Value> list_transfer_tasks(sqlite::Database& db, std::uint32_t limit,
                                        std::uint32_t offset) {
  // A limit of 0 becomes 1 and a larger one than the maximum is cut to it, so a page asks for at
  // least one row. The offset is not limited; past the last row the result is empty.
  const std::uint32_t page = std::clamp<std::uint32_t>(limit, 1, kMaxTransferPage);
  auto statement =
      db.prepare("SELECT data FROM transfer_tasks ORDER BY rowid DESC LIMIT ? OFFSET ?");
  if (!statement)
    return fail(publish_db_error(statement.error()));
  // Widening to a signed 64-bit integer keeps every 32-bit value positive: 4294967295 stays as it
  // is, where a signed 32-bit integer would turn it into -1, which SQLite takes as no limit.
  if (auto bound =
          statement->bind_all(static_cast<std::int64_t>(page), static_cast<std::int64_t>(offset));
      !bound)
    return fail(publish_db_error(bound.error()));
  auto texts = select_texts(*statement);
  if (!texts)
    return fail(publish_db_error(texts.error()));
  return parsed_documents(*texts);
}

} // namespace kavro::publish

/*
 * Keeps campaigns as JSON documents in an SQLite table and answers each successful change by
 * reading the list again on the same connection. Creating writes a fresh document, while updating
 * reads the stored one, changes the named keys and writes it back whole, so other keys survive.
 * Deleting first makes sure that none of the campaign's tasks is transferring, then removes links,
 * tasks and campaign inside a savepoint. Database errors pass through publish_db_error.
 */
#include "publish/detail/campaigns.hpp"

#include "core/json/reader.hpp"
#include "core/text/utf8.hpp"
#include "core/uuid.hpp"
#include "publish/detail/publish_records.hpp"

#include <array>

namespace kavro::publish {
namespace {

namespace sqlite = assets::sqlite;

// Deletion order: the links go before the tasks they name, the tasks before their campaign.
constexpr std::array<std::string_view, 3> kCampaignDeletes = {
    "DELETE FROM asset_transfer_relations WHERE publish_task_id IN (SELECT id FROM "
    "publish_tasks WHERE campaign_id=?)",
    "DELETE FROM publish_tasks WHERE campaign_id=?",
    "DELETE FROM campaigns WHERE id=?",
};

// ROLLBACK TO undoes the work but leaves the savepoint on SQLite's stack; the RELEASE takes it
// off.
constexpr std::string_view kUndoCampaignDelete =
    "ROLLBACK TO campaign_delete; RELEASE campaign_delete";

} // namespace

Result<json::Value> list_campaigns(sqlite::Database& db) {
  auto statement = db.prepare("SELECT data FROM campaigns ORDER BY rowid DESC");
  if (!statement)
    return fail(publish_db_error(statement.error()));
  auto texts = select_texts(*statement);
  if (!texts)
    return fail(publish_db_error(texts.error()));
  return parsed_documents(*texts);
}

Result<json::Value> create_campaign(sqlite::Database& db, std::optional<std::string> name,
                                    std::optional<std::string> notes,
                                    std::optional<std::string> platform, const Clock& clock) {
  if (name) {
    // The limit counts bytes, not characters: 100 Chinese characters of three UTF-8 bytes each
    // make 300 and pass, one more is refused.
    if (text::is_blank(*name) || name->size() > kMaxCampaignNameBytes)
      return fail(kCampaignNameInvalid);
    json::Value campaign = json::Value::object();
    campaign["id"] = Uuid::new_v4().to_string();
    campaign["name"] = std::move(*name);
    campaign["notes"] = notes.value_or("");
    campaign["platform"] = platform.value_or("");
    campaign["createdAt"] = now_rfc3339(clock);
    if (auto inserted = db.execute("INSERT INTO campaigns VALUES(?,?)",
                                   campaign["id"].get<std::string>(), write_document(campaign));
        !inserted)
      return fail(publish_db_error(inserted.error()));
  }
  return list_campaigns(db);
}

// update_campaign does not repeat these checks, so they have to run before it.
Status check_campaign_update(std::string_view name, std::string_view notes) {
  if (text::is_blank(name) || name.size() > kMaxCampaignNameBytes ||
      notes.size() > kMaxCampaignNotesBytes)
    return fail(kCampaignNameOrNotesInvalid);
  return {};
}

Result<json::Value> update_campaign(sqlite::Database& db, std::string_view id,
                                    std::string_view name, std::string_view notes,
                                    std::string_view platform, const Clock& clock) {
  // An id without a row fails here, before anything is written.
  auto stored = select_text(db, "SELECT data FROM campaigns WHERE id=?", id);
  if (!stored)
    return fail(publish_db_error(stored.error()));
  auto campaign = read_document(*stored, kCampaignDamaged);
  if (!campaign)
    return std::unexpected(campaign.error());
  (*campaign)["name"] = std::string(text::trim(name));
  (*campaign)["notes"] = std::string(notes);
  (*campaign)["platform"] = std::string(platform);
  (*campaign)["updatedAt"] = now_rfc3339(clock);
  if (auto updated =
          db.execute("UPDATE campaigns SET data=? WHERE id=?", write_document(*campaign), id);
      !updated)
    return fail(publish_db_error(updated.error()));
  return list_campaigns(db);
}

Result<json::Value> delete_campaign(sqlite::Database& db, std::string_view id) {
  // Reads the status column, not the JSON document. An unknown id counts 0, the deletes then match
  // no row, and the list is answered as usual.
  auto busy = db.query_row(
      "SELECT count(*) FROM publish_tasks WHERE campaign_id=? AND status='TRANSFERRING'", id);
  if (!busy)
    return fail(publish_db_error(busy.error()));
  auto count = busy->integer(0);
  if (!count)
    return fail(publish_db_error(count.error()));
  if (*count > 0)
    return fail(kCampaignStillTransferring);
  // A savepoint also works inside a transaction that is already open, where a plain BEGIN would
  // fail.
  if (auto opened = db.execute("SAVEPOINT campaign_delete"); !opened)
    return fail(publish_db_error(opened.error()));
  for (std::string_view statement : kCampaignDeletes) {
    if (auto deleted = db.execute(statement, id); !deleted) {
      // The error is built before the undo runs further statements on the same connection, so the
      // caller gets the failure of the delete.
      Error error = publish_db_error(deleted.error());
      (void)db.execute_batch(kUndoCampaignDelete);
      return fail(std::move(error));
    }
  }
  if (auto released = db.execute("RELEASE campaign_delete"); !released) {
    // The savepoint would otherwise stay open for the next operation on the connection.
    Error error = publish_db_error(released.error());
    (void)db.execute_batch(kUndoCampaignDelete);
    return fail(std::move(error));
  }
  return list_campaigns(db);
}

} // namespace kavro::publish

/*
 * Saves batches of publish tasks and answers filtered pages of them. A batch runs inside one
 * savepoint: each task is checked, given its missing keys and written, and the first failure
 * undoes the whole batch. A query runs the same filter twice, once to count all matches and once
 * to fetch a page. The status is held both in a column, which the filter and the transfer check
 * read, and in the JSON document.
 */
#include "publish/detail/publish_tasks.hpp"

#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "core/uuid.hpp"
#include "publish/detail/publish_records.hpp"

#include <algorithm>

namespace kavro::publish {
namespace {

namespace sqlite = assets::sqlite;

constexpr std::string_view kUndoTaskBatch = "ROLLBACK TO task_batch; RELEASE task_batch";

// The filter's values are only ever bound, never spliced into the text.
constexpr std::string_view kCountTasks =
    "SELECT count(*) FROM publish_tasks WHERE campaign_id=? AND (?='' OR status=?) AND (?='' OR "
    "data LIKE '%'||?||'%')";
// An empty status or text turns its condition off, which is why both are bound twice. The text is
// searched in the whole stored JSON, keys included. The filter has to stay the same as in
// kCountTasks, or the total would not fit the pages.
constexpr std::string_view kPageTasks =
    "SELECT data FROM publish_tasks WHERE campaign_id=? AND (?='' OR status=?) AND (?='' OR data "
    "LIKE '%'||?||'%') ORDER BY rowid LIMIT ? OFFSET ?";

// An empty text is neither missing nor null, so a value of "" sent by the caller stays.
bool missing_or_null(const json::Value& task, std::string_view key) {
  auto found = task.find(key);
  return found == task.end() || found->is_null();
}

bool is_known_status(std::string_view status) {
  return std::find(kPublishTaskStatuses.begin(), kPublishTaskStatuses.end(), status) !=
         kPublishTaskStatuses.end();
}

// Checks one task, fills its keys and stores it inside the open savepoint.
Status save_one_task(sqlite::Database& db, json::Value& task, const Clock& clock) {
  if (!task.is_object())
    return fail(kTaskIdInvalid);
  auto id_member = task.find("id");
  if (id_member == task.end() || !id_member->is_string() ||
      !Uuid::parse(id_member->get_ref<const std::string&>()))
    return fail(kTaskIdInvalid);
  const std::string id = id_member->get<std::string>();
  auto campaign_member = task.find("campaignId");
  if (campaign_member == task.end() || !campaign_member->is_string())
    return fail(kTaskCampaignInvalid);
  const std::string campaign_id = campaign_member->get<std::string>();
  // Measured on the task as received; the keys filled in further down are not counted.
  if (json::write_compact(task).size() > kMaxTaskBytes)
    return fail(kTaskTooLong);

  // EXISTS always yields one row holding 0 or 1, so a missing campaign shows as 0 and not as a
  // no-row error.
  auto exists = db.query_row("SELECT EXISTS(SELECT 1 FROM campaigns WHERE id=?)", campaign_id);
  if (!exists)
    return fail(publish_db_error(exists.error()));
  auto found = exists->integer(0);
  if (!found)
    return fail(publish_db_error(found.error()));
  if (*found == 0)
    return fail(kTaskCampaignMissing);

  // The column's value when the task carries no text status; a text outside the known list is
  // refused, not replaced.
  std::string status = "DRAFT";
  if (auto member = task.find("status"); member != task.end() && member->is_string()) {
    status = member->get<std::string>();
    if (!is_known_status(status))
      return fail(kTaskStatusInvalid);
  }

  // Asks the stored row, not the task as sent, so a caller cannot overwrite a running transfer by
  // sending another status. A new id has no row and passes.
  auto stored = db.query_optional_text("SELECT status FROM publish_tasks WHERE id=?", id);
  if (!stored)
    return fail(publish_db_error(stored.error()));
  if (*stored && **stored == "TRANSFERRING")
    return fail(kTaskTransferring);

  // Read once, so a new task without a createdAt gets the same time in createdAt and updatedAt.
  const std::string now = now_rfc3339(clock);
  if (missing_or_null(task, "createdAt"))
    task["createdAt"] = now;
  if (missing_or_null(task, "copyId"))
    task["copyId"] = Uuid::new_v4().to_string();
  if (missing_or_null(task, "notes"))
    task["notes"] = "";
  task["updatedAt"] = now;

  // The conflict clause updates the row in place, so it keeps its rowid and with it its position
  // in the pages; replacing the row would move it.
  if (auto inserted =
          db.execute("INSERT INTO publish_tasks VALUES(?,?,?,?) ON CONFLICT(id) DO UPDATE SET "
                     "status=excluded.status,data=excluded.data",
                     id, campaign_id, status, write_document(task));
      !inserted)
    return fail(publish_db_error(inserted.error()));
  return {};
}

} // namespace

Status save_publish_tasks(sqlite::Database& db, std::vector<json::Value> tasks,
                          const Clock& clock) {
  if (auto opened = db.execute("SAVEPOINT task_batch"); !opened)
    return fail(publish_db_error(opened.error()));
  for (json::Value& task : tasks) {
    // If the third of five tasks fails, the first two are undone as well. An id repeated in the
    // batch meets the row its earlier entry wrote: the later one overwrites it, or is refused if
    // that row is TRANSFERRING.
    if (auto saved = save_one_task(db, task, clock); !saved) {
      (void)db.execute_batch(kUndoTaskBatch);
      return saved;
    }
  }
  if (auto released = db.execute("RELEASE task_batch"); !released) {
    // Left open, the savepoint would swallow the next operation's writes.
    Error error = publish_db_error(released.error());
    (void)db.execute_batch(kUndoTaskBatch);
    return fail(std::move(error));
  }
  return {};
}

Result<json::Value> query_publish_tasks(sqlite::Database& db, const PublishTaskQuery& query) {
  auto counted = db.query_row(kCountTasks, query.campaign_id, query.status, query.status,
                              query.query, query.query);
  if (!counted)
    return fail(publish_db_error(counted.error()));
  auto total = counted->integer(0);
  if (!total)
    return fail(publish_db_error(total.error()));

  // A limit of 0 becomes 1, and one above kMaxTaskPage is cut to it.
  const std::uint32_t page = std::clamp<std::uint32_t>(query.limit, 1, kMaxTaskPage);
  auto statement = db.prepare(kPageTasks);
  if (!statement)
    return fail(publish_db_error(statement.error()));
  // Seven values in the order of the placeholders in kPageTasks: campaign, status twice, text
  // twice, limit, offset.
  if (auto bound = statement->bind_all(query.campaign_id, query.status, query.status, query.query,
                                       query.query, static_cast<std::int64_t>(page),
                                       static_cast<std::int64_t>(query.offset));
      !bound)
    return fail(publish_db_error(bound.error()));
  auto texts = select_texts(*statement);
  if (!texts)
    return fail(publish_db_error(texts.error()));

  // The total counts rows, so it can exceed the items even on a single page when a stored document
  // does not parse and is left out.
  json::Value reply = json::Value::object();
  reply["items"] = parsed_documents(*texts);
  reply["total"] = *total;
  return reply;
}

} // namespace kavro::publish

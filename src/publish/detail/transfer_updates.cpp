/*
 * Changes a transfer's stored JSON document by reading it by id, setting some fields and writing
 * the whole text back. A status change also sets the status column, then gathers the publish tasks
 * tied to the transfer and copies the mapped status onto each in turn. A progress change works out
 * bytes and speed from the percentage and the elapsed time and leaves the publish tasks alone.
 * Both parse the text they have just written for their answer, so the caller sees what was stored.
 */
#include "publish/detail/transfer_updates.hpp"

#include "publish/detail/publish_records.hpp"
#include "publish/detail/transfer_task.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <vector>

namespace kavro::publish {
namespace {

namespace sqlite = assets::sqlite;

// 100 is left to update_transfer_task_status, which sets it on SUCCESS, so a push that has reached
// 100 percent still shows 99 until then.
constexpr std::uint32_t kMaxRunningProgress = 99;
// Keeps the speed's divisor above zero: 1000 bytes right after the start count as 1000 / 0.01 =
// 100000 bytes per second.
constexpr double kMinElapsedSeconds = 0.01;

sqlite::DbResult<std::vector<std::string>> linked_publish_tasks(sqlite::Database& db,
                                                                std::string_view transfer_id) {
  auto statement =
      db.prepare("SELECT publish_task_id FROM asset_transfer_relations WHERE job_id=?");
  if (!statement)
    return sqlite::db_fail(std::move(statement.error()));
  if (auto bound = statement->bind(1, transfer_id); !bound)
    return sqlite::db_fail(std::move(bound.error()));
  return select_texts(*statement);
}

// Mirrors the transfer onto one publish task; an id without a row is passed over.
Status mirror_onto_publish_task(sqlite::Database& db, const std::string& task_id,
                                std::string_view status, std::string_view transfer_id,
                                const json::Value& updated_at) {
  // The outer result carries a database failure; the inner optional is empty when the id has no
  // row, which counts as success.
  auto text = db.query_optional_text("SELECT data FROM publish_tasks WHERE id=?", task_id);
  if (!text)
    return fail(publish_db_error(text.error()));
  if (!*text)
    return {};
  auto task = read_document(**text, kPublishTaskDamaged);
  if (!task)
    return std::unexpected(task.error());
  (*task)["status"] = std::string(status);
  (*task)["transferId"] = std::string(transfer_id);
  (*task)["updatedAt"] = updated_at;
  // The status is held both in its column and inside the document, so one UPDATE sets the two
  // together.
  if (auto written = db.execute("UPDATE publish_tasks SET status=?,data=? WHERE id=?", status,
                                write_document(*task), task_id);
      !written)
    return fail(publish_db_error(written.error()));
  return {};
}

// Multiplies before dividing to keep precision: 1050 bytes at 37 percent give 38850 / 100 = 388. A
// product beyond 64 bits is taken as the largest value before the division, so it cannot wrap to a
// small number. The test for zero comes first because percent is the divisor in the overflow test.
std::uint64_t saturating_bytes(std::uint64_t total, std::uint32_t percent) {
  if (percent != 0 && total > std::numeric_limits<std::uint64_t>::max() / percent)
    return std::numeric_limits<std::uint64_t>::max() / 100;
  return total * percent / 100;
}

// Cuts the fraction off, so 1000 bytes in 3 s give 333. The range tests must precede the cast,
// since converting a NaN or an out-of-range double to an integer is undefined.
std::uint64_t bytes_per_second(std::uint64_t bytes, double elapsed_seconds) {
  const double speed = static_cast<double>(bytes) / elapsed_seconds;
  if (std::isnan(speed) || speed <= 0)
    return 0;
  // 2^64 as a double: every value below it converts exactly enough.
  if (speed >= 18446744073709551616.0)
    return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(speed);
}

} // namespace

// The last return takes whatever no test matched, so a transfer still WAITING already shows its
// publish task as TRANSFERRING.
std::string_view publish_status_for_transfer(std::string_view transfer_status) {
  if (transfer_status == kTransferSuccess)
    return "TRANSFERRED";
  if (transfer_status == kTransferFailed)
    return "FAILED";
  if (transfer_status == kTransferCancelled)
    return "INTERRUPTED";
  return "TRANSFERRING";
}

Result<json::Value> update_transfer_task_status(sqlite::Database& db, std::string_view id,
                                                std::string_view status,
                                                std::optional<std::string> error,
                                                std::optional<std::string> remote_path,
                                                const Clock& clock, NamedPublishTask named) {
  auto stored = select_text(db, "SELECT data FROM transfer_tasks WHERE id=?", id);
  if (!stored)
    return fail(publish_db_error(stored.error()));
  auto transfer = read_document(*stored, kTransferRecordDamaged);
  if (!transfer)
    return std::unexpected(transfer.error());
  json::Value& document = *transfer;
  document["status"] = std::string(status);
  // A call without an error or a remote path writes null, which clears what an earlier status left
  // there.
  document["error"] = error ? json::Value(std::move(*error)) : json::Value(nullptr);
  document["remotePath"] =
      remote_path ? json::Value(std::move(*remote_path)) : json::Value(nullptr);
  document["updatedAt"] = now_rfc3339(clock);
  if (status == kTransferSuccess) {
    document["progress"] = 100;
    // Looked up with find because indexing would add a missing "total" to the stored document;
    // without one, bytes becomes null.
    auto total = document.find("total");
    document["bytes"] = total == document.end() ? json::Value(nullptr) : *total;
  }
  // A change to TRANSFERRING keeps the speed already in the document; any other status means
  // nothing is being copied.
  if (status != kTransferTransferring)
    document["speed"] = 0;
  const std::string text = write_document(document);
  if (auto written =
          db.execute("UPDATE transfer_tasks SET status=?,data=? WHERE id=?", status, text, id);
      !written)
    return fail(publish_db_error(written.error()));

  auto linked = linked_publish_tasks(db, id);
  if (!linked)
    return fail(publish_db_error(linked.error()));
  // Adds the task named in the document only when the link rows lack it, so that a linked task is
  // not mirrored twice.
  if (auto task = document.find("publishTaskId");
      named == NamedPublishTask::follow && task != document.end() && task->is_string()) {
    const std::string& task_id = task->get_ref<const std::string&>();
    if (std::find(linked->begin(), linked->end(), task_id) == linked->end())
      linked->push_back(task_id);
  }
  const std::string_view task_status = publish_status_for_transfer(status);
  for (const std::string& task_id : *linked) {
    // Each task receives the transfer's own updatedAt rather than a new clock reading, so the
    // records of one change carry the same time. The first failure ends the loop.
    if (auto mirrored =
            mirror_onto_publish_task(db, task_id, task_status, id, document["updatedAt"]);
        !mirrored)
      return std::unexpected(mirrored.error());
  }
  // The document as stored, keys in byte order, as the event carries it.
  return read_document(text, kTransferRecordDamaged);
}

Result<json::Value> store_transfer_progress(sqlite::Database& db, std::string_view id,
                                            std::uint64_t total, std::uint32_t percent,
                                            MonotonicTime started, const Clock& clock) {
  // A failed read answers a fixed text here, where the status update passes on the database's
  // error.
  auto stored = select_text(db, "SELECT data FROM transfer_tasks WHERE id=?", id);
  if (!stored)
    return fail(kTransferRecordUnavailable);
  auto transfer = read_document(*stored, kTransferRecordDamaged);
  if (!transfer)
    return std::unexpected(transfer.error());
  const std::uint64_t bytes = saturating_bytes(total, percent);
  const double elapsed = std::max(
      std::chrono::duration<double>(clock.now_monotonic() - started).count(), kMinElapsedSeconds);
  json::Value& document = *transfer;
  // Only the shown percentage is capped, as bytes came from the uncapped one: 100 percent of 5000
  // stores progress 99 and bytes 5000.
  document["progress"] = std::min(percent, kMaxRunningProgress);
  document["bytes"] = bytes;
  document["speed"] = bytes_per_second(bytes, elapsed);
  const std::string text = write_document(document);
  if (auto written = db.execute("UPDATE transfer_tasks SET data=? WHERE id=?", text, id); !written)
    return fail(kProgressNotSaved);
  return read_document(text, kTransferRecordDamaged);
}

} // namespace kavro::publish

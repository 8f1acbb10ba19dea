#include "assets/db/schema.hpp"

namespace kavro::assets {
namespace {

constexpr std::int32_t kSchemaVersion = 1;

// Every statement is repeatable, so the batch runs on each opening: a new file gets all tables
// and indexes, an existing one whatever is missing, and the version is stamped each time. The
// display-name, size and duration indexes must keep exactly the expressions, collations and
// directions of the query's orders (its id tie-break included), or SQLite cannot serve those
// orders from them.
constexpr std::string_view kSchemaBatch =
    "PRAGMA foreign_keys=ON;\n"
    "PRAGMA journal_mode=WAL;\n"
    "PRAGMA user_version=1;\n"
    "CREATE TABLE IF NOT EXISTS assets(id TEXT PRIMARY KEY,path TEXT NOT NULL,hash TEXT NOT "
    "NULL,kind TEXT NOT NULL,source TEXT NOT NULL,created TEXT NOT NULL,size INTEGER NOT NULL,data "
    "TEXT NOT NULL);\n"
    "CREATE INDEX IF NOT EXISTS assets_hash ON assets(hash,size);\n"
    "CREATE INDEX IF NOT EXISTS assets_kind ON assets(kind,created);\n"
    "CREATE INDEX IF NOT EXISTS assets_path ON assets(path);\n"
    "CREATE INDEX IF NOT EXISTS assets_created ON assets(created);\n"
    "CREATE INDEX IF NOT EXISTS assets_source ON assets(source,created);\n"
    "CREATE INDEX IF NOT EXISTS asset_display_name ON assets(json_extract(data,'$.name') COLLATE "
    "NOCASE);\n"
    "CREATE INDEX IF NOT EXISTS asset_size_order ON assets(size DESC,id);\n"
    "CREATE INDEX IF NOT EXISTS asset_duration_order ON assets(json_extract(data,'$.duration') "
    "DESC,id);\n"
    "CREATE TABLE IF NOT EXISTS asset_fingerprints(asset_id TEXT PRIMARY KEY REFERENCES assets(id) "
    "ON DELETE CASCADE,quick TEXT NOT NULL);\n"
    "CREATE INDEX IF NOT EXISTS quick_fingerprint_lookup ON asset_fingerprints(quick);\n"
    "CREATE TABLE IF NOT EXISTS tags(asset_id TEXT NOT NULL REFERENCES assets(id) ON DELETE "
    "CASCADE,name TEXT NOT NULL,PRIMARY KEY(asset_id,name));\n"
    "CREATE TABLE IF NOT EXISTS collections(id TEXT PRIMARY KEY,name TEXT NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS collection_assets(collection_id TEXT REFERENCES collections(id) ON "
    "DELETE CASCADE,asset_id TEXT REFERENCES assets(id) ON DELETE CASCADE,PRIMARY "
    "KEY(collection_id,asset_id));\n"
    "CREATE TABLE IF NOT EXISTS asset_relations(asset_id TEXT REFERENCES assets(id) ON DELETE "
    "CASCADE,project_id TEXT NOT NULL,PRIMARY KEY(asset_id,project_id));\n"
    "CREATE TABLE IF NOT EXISTS device_group_cache(owner_id TEXT PRIMARY KEY,data TEXT NOT "
    "NULL);\n"
    "CREATE TABLE IF NOT EXISTS campaigns(id TEXT PRIMARY KEY,data TEXT NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS publish_tasks(id TEXT PRIMARY KEY,campaign_id TEXT NOT NULL "
    "REFERENCES campaigns(id) ON DELETE CASCADE,status TEXT NOT NULL,data TEXT NOT NULL);\n"
    "CREATE INDEX IF NOT EXISTS publish_campaign ON publish_tasks(campaign_id,status);\n"
    "CREATE TABLE IF NOT EXISTS transfer_tasks(id TEXT PRIMARY KEY,asset_id TEXT NOT "
    "NULL,device_id TEXT NOT NULL,status TEXT NOT NULL,data TEXT NOT NULL);\n"
    "CREATE INDEX IF NOT EXISTS transfer_pair ON transfer_tasks(asset_id,device_id,status);\n"
    "CREATE TABLE IF NOT EXISTS asset_transfer_relations(job_id TEXT NOT NULL REFERENCES "
    "transfer_tasks(id) ON DELETE CASCADE,publish_task_id TEXT NOT NULL REFERENCES "
    "publish_tasks(id) ON DELETE CASCADE,PRIMARY KEY(job_id,publish_task_id));\n";

} // namespace

Error asset_db_error(const sqlite::DbError& error) {
  return Error(std::string(kAssetDbErrorPrefix) + error.message);
}

// Damage is usually reported as text, not as a failed query: SQLite answers "ok" for a sound file
// and a description of a problem otherwise. The caller therefore has to compare the text as well
// as check for an error.
sqlite::DbResult<std::string> query_quick_check(sqlite::Database& db) {
  auto row = db.query_row("PRAGMA quick_check");
  if (!row)
    return sqlite::db_fail(std::move(row.error()));
  return row->text(0);
}

sqlite::DbResult<std::int32_t> query_user_version(sqlite::Database& db) {
  auto row = db.query_row("PRAGMA user_version");
  if (!row)
    return sqlite::db_fail(std::move(row.error()));
  auto version = row->integer(0);
  if (!version)
    return sqlite::db_fail(std::move(version.error()));
  // SQLite keeps this number as a signed 32-bit field, so the narrowing loses nothing.
  return static_cast<std::int32_t>(*version);
}

// Releasing keeps the changes made since the savepoint: it merges them into the enclosing
// transaction, or commits them when the savepoint is the outermost one. SQLite reports an error
// when no savepoint of this name is open.
sqlite::DbStatus release_asset_edit(sqlite::Database& db) {
  return db.execute("RELEASE asset_edit");
}

Status apply_asset_schema(sqlite::Database& db) {
  auto version = query_user_version(db);
  if (!version)
    return fail(asset_db_error(version.error()));
  // This check has to precede the batch, which stamps version 1 and would wipe out the evidence of
  // a newer file. A new file reads 0 and passes, as does 1; a file stamped 2 is refused.
  if (*version > kSchemaVersion)
    return fail(kSchemaNewer);
  if (auto batch = db.execute_batch(kSchemaBatch); !batch)
    return fail(asset_db_error(batch.error()));
  return {};
}

} // namespace kavro::assets

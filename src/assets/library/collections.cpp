/*
 * Optionally creates a collection, links assets to it and then reads the full list back from the
 * database, so the answer includes what the call has just written. The writes open no transaction
 * of their own. Database errors pass through asset_db_error, while a bad name has its own text.
 */
#include "assets/library/collections.hpp"

#include "assets/db/asset_database.hpp"
#include "core/text/utf8.hpp"
#include "core/uuid.hpp"

namespace kavro::assets {
namespace {

bool is_valid_name(std::string_view name) {
  // The limit is in bytes, not characters: 66 three-byte characters take 198 bytes and pass, 67
  // take 201 and are refused.
  return !text::is_blank(name) && name.size() <= kMaxCollectionNameBytes;
}

sqlite::DbStatus read_collection_row(const sqlite::Statement& row, json::Value& list) {
  auto id = row.text(0);
  if (!id)
    return sqlite::db_fail(std::move(id.error()));
  auto name = row.text(1);
  if (!name)
    return sqlite::db_fail(std::move(name.error()));
  json::Value entry = json::Value::object();
  entry["id"] = std::move(*id);
  entry["name"] = std::move(*name);
  list.push_back(std::move(entry));
  return {};
}

} // namespace

Result<json::Value> manage_collections(sqlite::Database& db,
                                       const std::vector<std::string>& asset_ids,
                                       const std::optional<std::string>& name,
                                       const std::optional<std::string>& collection_id) {
  std::optional<std::string> target = collection_id;
  if (name) {
    if (!is_valid_name(*name))
      return fail(kInvalidCollectionName);
    target = Uuid::new_v4().to_string();
    if (auto created = db.execute("INSERT INTO collections VALUES(?,?)", *target, *name); !created)
      return fail(asset_db_error(created.error()));
  }
  // With neither a name nor a collection id there is no target: the asset ids are ignored and the
  // call only lists.
  if (target) {
    // OR IGNORE skips a uniqueness conflict, but in SQLite it does not cover foreign keys, so an
    // unknown id still fails.
    for (const std::string& asset_id : asset_ids) {
      // An asset or collection that does not exist is refused by the foreign keys.
      if (auto linked =
              db.execute("INSERT OR IGNORE INTO collection_assets VALUES(?,?)", *target, asset_id);
          !linked)
        return fail(asset_db_error(linked.error()));
    }
  }
  auto statement = db.prepare("SELECT id,name FROM collections ORDER BY name");
  if (!statement)
    return fail(asset_db_error(statement.error()));
  json::Value list = json::Value::array();
  if (auto read = statement->for_each_row(
          [&](const sqlite::Statement& row) { return read_collection_row(row, list); });
      !read)
    return fail(asset_db_error(read.error()));
  return list;
}

} // namespace kavro::assets

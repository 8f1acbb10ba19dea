#include "assets/db/text_index.hpp"

#include "assets/db/schema.hpp"
#include "core/text/utf8.hpp"

#include <algorithm>
#include <array>
#include <sqlite3.h>

namespace kavro::assets {
namespace {

// One part of the index as the file keeps it: SQLite stores each statement's text as written, so
// a part of another form is told by its text.
struct IndexPart {
  std::string_view type;
  std::string_view name;
  std::string_view sql;
};

// The index's rows come from this view only, so that building, checking and every trigger put the
// same name and the same tag text under an asset. Tags are joined by a line feed: a run of the
// free text that spans two tags only offers one more candidate, which the query's test refuses.
//
// Each trigger sets the rows of the assets it touches afresh from the view rather than editing
// them, so that it needs no knowledge of what the index held and a row left behind by any earlier
// fault is replaced, not met as a duplicate. A REPLACE that removes an asset fires no delete
// trigger: the row it leaves under a rowid that no asset has leads to no record, an asset that
// later takes the rowid replaces it, and the next opening finds the index out of step.
constexpr std::array<IndexPart, 8> kParts = {{
    {"table", "asset_text_search",
     "CREATE VIRTUAL TABLE asset_text_search USING fts5(name,tags,tokenize='trigram')"},
    {"view", "asset_text_source",
     "CREATE VIEW asset_text_source(asset_rowid,asset_id,name,tags) AS SELECT "
     "a.rowid,a.id,json_extract(a.data,'$.name'),(SELECT group_concat(t.name,char(10)) FROM tags "
     "AS t WHERE t.asset_id=a.id) FROM assets AS a"},
    {"trigger", "asset_text_after_insert",
     "CREATE TRIGGER asset_text_after_insert AFTER INSERT ON assets BEGIN DELETE FROM "
     "asset_text_search WHERE rowid=new.rowid; INSERT INTO asset_text_search(rowid,name,tags) "
     "SELECT asset_rowid,name,tags FROM asset_text_source WHERE asset_rowid=new.rowid; END"},
    // Most updates of a record (the metadata job's) leave its name as it was.
    {"trigger", "asset_text_after_update",
     "CREATE TRIGGER asset_text_after_update AFTER UPDATE ON assets WHEN old.rowid IS NOT "
     "new.rowid OR old.id IS NOT new.id OR json_extract(old.data,'$.name') IS NOT "
     "json_extract(new.data,'$.name') BEGIN DELETE FROM asset_text_search WHERE rowid=old.rowid; "
     "DELETE FROM asset_text_search WHERE rowid=new.rowid; INSERT INTO "
     "asset_text_search(rowid,name,tags) SELECT asset_rowid,name,tags FROM asset_text_source "
     "WHERE asset_rowid=new.rowid; END"},
    {"trigger", "asset_text_after_delete",
     "CREATE TRIGGER asset_text_after_delete AFTER DELETE ON assets BEGIN DELETE FROM "
     "asset_text_search WHERE rowid=old.rowid; END"},
    {"trigger", "tag_text_after_insert",
     "CREATE TRIGGER tag_text_after_insert AFTER INSERT ON tags BEGIN DELETE FROM "
     "asset_text_search WHERE rowid=(SELECT rowid FROM assets WHERE id=new.asset_id); INSERT INTO "
     "asset_text_search(rowid,name,tags) SELECT asset_rowid,name,tags FROM asset_text_source "
     "WHERE asset_id=new.asset_id; END"},
    {"trigger", "tag_text_after_update",
     "CREATE TRIGGER tag_text_after_update AFTER UPDATE ON tags BEGIN DELETE FROM "
     "asset_text_search WHERE rowid=(SELECT rowid FROM assets WHERE id=old.asset_id); DELETE FROM "
     "asset_text_search WHERE rowid=(SELECT rowid FROM assets WHERE id=new.asset_id); INSERT INTO "
     "asset_text_search(rowid,name,tags) SELECT asset_rowid,name,tags FROM asset_text_source "
     "WHERE asset_id IN (old.asset_id,new.asset_id); END"},
    {"trigger", "tag_text_after_delete",
     "CREATE TRIGGER tag_text_after_delete AFTER DELETE ON tags BEGIN DELETE FROM "
     "asset_text_search WHERE rowid=(SELECT rowid FROM assets WHERE id=old.asset_id); INSERT INTO "
     "asset_text_search(rowid,name,tags) SELECT asset_rowid,name,tags FROM asset_text_source "
     "WHERE asset_id=old.asset_id; END"},
}};

constexpr std::string_view kFill =
    "INSERT INTO asset_text_search(rowid,name,tags) SELECT asset_rowid,name,tags FROM "
    "asset_text_source";

// FTS5's own check of its terms against the rows it holds; a mismatch is SQLITE_CORRUPT_VTAB.
constexpr std::string_view kTermsCheck =
    "INSERT INTO asset_text_search(asset_text_search) VALUES('integrity-check')";

// 1 when the rows the index holds are not exactly one per asset with the asset's name and tags.
constexpr std::string_view kRowsCheck =
    "SELECT (SELECT count(*) FROM asset_text_search) IS NOT (SELECT count(*) FROM assets) OR "
    "EXISTS(SELECT 1 FROM asset_text_source AS s WHERE NOT EXISTS(SELECT 1 FROM "
    "asset_text_search AS x WHERE x.rowid=s.asset_rowid AND x.name IS s.name AND x.tags IS "
    "s.tags))";

// A trigram is three characters: a shorter run cannot be looked up at all.
constexpr std::size_t kTrigram = 3;

bool is_corruption(const sqlite::DbError& error) {
  return (error.code & 0xff) == SQLITE_CORRUPT;
}

sqlite::DbResult<bool> parts_as_written(sqlite::Database& db) {
  for (const IndexPart& part : kParts) {
    auto sql = db.query_optional_text("SELECT sql FROM sqlite_master WHERE type=? AND name=?",
                                      part.type, part.name);
    if (!sql)
      return sqlite::db_fail(std::move(sql.error()));
    if (!*sql || **sql != part.sql)
      return false;
  }
  return true;
}

// Whether the index can be trusted: all its parts in their current form, its terms sound and its
// rows those of the library. A damaged index is only a reason to rebuild it.
sqlite::DbResult<bool> in_step(sqlite::Database& db) {
  auto written = parts_as_written(db);
  if (!written || !*written)
    return written;
  auto damaged = [](sqlite::DbError error) -> sqlite::DbResult<bool> {
    if (is_corruption(error))
      return false;
    return sqlite::db_fail(std::move(error));
  };
  if (auto terms = db.execute(kTermsCheck); !terms)
    return damaged(std::move(terms.error()));
  auto rows = db.query_row(kRowsCheck);
  if (!rows)
    return damaged(std::move(rows.error()));
  auto differs = rows->integer(0);
  if (!differs)
    return sqlite::db_fail(std::move(differs.error()));
  return *differs == 0;
}

sqlite::DbStatus rebuild_parts(sqlite::Database& db) {
  // The triggers first: each names the view and the table. SQL keywords take any case, so the
  // type as the file keeps it names the statement.
  for (auto part = kParts.rbegin(); part != kParts.rend(); ++part) {
    if (auto dropped =
            db.execute("DROP " + std::string(part->type) + " IF EXISTS " + std::string(part->name));
        !dropped)
      return dropped;
  }
  for (const IndexPart& part : kParts) {
    if (auto created = db.execute(part.sql); !created)
      return created;
  }
  return db.execute(kFill);
}

} // namespace

Status ensure_text_index(sqlite::Database& db) {
  auto trusted = in_step(db);
  if (!trusted)
    return fail(asset_db_error(trusted.error()));
  if (*trusted)
    return {};
  // Whole or not at all: a library never holds half an index.
  if (auto began = db.execute("BEGIN"); !began)
    return fail(asset_db_error(began.error()));
  auto built = rebuild_parts(db);
  if (built)
    built = db.execute("COMMIT");
  if (!built) {
    (void)db.execute("ROLLBACK");
    return fail(asset_db_error(built.error()));
  }
  return {};
}

std::optional<std::string> text_index_match(std::string_view text, std::size_t like_pattern_limit) {
  if (text.size() + 2 > like_pattern_limit)
    return std::nullopt;
  // A NUL ends a LIKE pattern where it stands, and LIKE and the tokenizer are only sure to read
  // the same characters from well-formed UTF-8.
  if (text.find('\0') != std::string_view::npos || !text::is_valid_utf8(text))
    return std::nullopt;
  std::string match;
  for (std::size_t begin = 0; begin <= text.size();) {
    const std::size_t end = std::min(text.find_first_of("%_", begin), text.size());
    const std::string_view run = text.substr(begin, end - begin);
    if (text::scalar_count(run) >= kTrigram) {
      if (!match.empty())
        match += " AND ";
      match += '"';
      for (char c : run) {
        match += c;
        if (c == '"')
          match += '"';
      }
      match += '"';
    }
    begin = end + 1;
  }
  if (match.empty())
    return std::nullopt;
  return match;
}

} // namespace kavro::assets

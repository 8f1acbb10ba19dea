#include "assets/db/text_index.hpp"

#include "assets/db/schema.hpp"
#include "core/text/utf8.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <sqlite3.h>
#include <string>
#include <vector>

namespace kavro::assets {
namespace {

// One part of the index as the file keeps it: SQLite stores each statement's text as written, so
// a part of another form is told by its text.
struct IndexPart {
  std::string_view type;
  std::string_view name;
  std::string_view sql;
};

// The index keeps no text of its own: its content is the view, which it reads when it is built
// and checked, so a name lives in the file only in its record. Of each row it keeps only which
// trigrams the row holds (detail=none, no sizes): the query asks for every trigram of its text and
// never where they stand. Each tag stands between pairs of line feeds, so that no trigram spans
// two tags and a row's trigrams are the same in whatever order SQLite reads its tags.
//
// Without a copy of its text the index must be told what a row held when it forgets it: the
// 'delete' command takes the name and tags the row was indexed with. Each trigger runs after its
// write and puts that text together from the old row and the tags as they now stand, with the
// one tag written taken out or put back; a trigger before a write would forget a row that the
// write then skips (INSERT OR IGNORE). Only the deletion of an asset is forgotten before it, while
// its tags still stand: their cascade runs before any trigger after the deletion, and the tags'
// triggers, finding no asset, then do nothing.
//
// A REPLACE that removes a row fires no delete trigger: what the index held for it stays and only
// offers rows that the query's own test refuses, until the next opening finds the index out of
// step and rebuilds it.
constexpr std::array<IndexPart, 8> kParts = {{
    {"view", "asset_text_source",
     "CREATE VIEW asset_text_source(asset_rowid,asset_id,name,tags) AS SELECT "
     "a.rowid,a.id,json_extract(a.data,'$.name'),(SELECT "
     "group_concat(char(10)||char(10)||t.name,'')||char(10)||char(10) FROM tags AS t WHERE "
     "t.asset_id=a.id) FROM assets AS a"},
    {"table", "asset_text_search",
     "CREATE VIRTUAL TABLE asset_text_search USING fts5(name,tags,content='asset_text_source',"
     "content_rowid='asset_rowid',tokenize='trigram',detail=none,columnsize=0)"},
    {"trigger", "asset_text_after_insert",
     "CREATE TRIGGER asset_text_after_insert AFTER INSERT ON assets BEGIN INSERT INTO "
     "asset_text_search(rowid,name,tags) SELECT asset_rowid,name,tags FROM asset_text_source WHERE "
     "asset_rowid=new.rowid; END"},
    // Most updates of a record (the metadata job's) leave its name as it was.
    {"trigger", "asset_text_after_update",
     "CREATE TRIGGER asset_text_after_update AFTER UPDATE ON assets WHEN old.rowid IS NOT "
     "new.rowid OR old.id IS NOT new.id OR json_extract(old.data,'$.name') IS NOT "
     "json_extract(new.data,'$.name') BEGIN INSERT INTO "
     "asset_text_search(asset_text_search,rowid,name,tags) VALUES('delete',old.rowid,"
     "json_extract(old.data,'$.name'),(SELECT "
     "group_concat(char(10)||char(10)||t.name,'')||char(10)||char(10) FROM tags AS t WHERE "
     "t.asset_id=old.id)); INSERT INTO asset_text_search(rowid,name,tags) SELECT "
     "asset_rowid,name,tags FROM asset_text_source WHERE asset_rowid=new.rowid; END"},
    {"trigger", "asset_text_before_delete",
     "CREATE TRIGGER asset_text_before_delete BEFORE DELETE ON assets BEGIN INSERT INTO "
     "asset_text_search(asset_text_search,rowid,name,tags) SELECT "
     "'delete',asset_rowid,name,tags FROM asset_text_source WHERE asset_rowid=old.rowid; END"},
    {"trigger", "tag_text_after_insert",
     "CREATE TRIGGER tag_text_after_insert AFTER INSERT ON tags BEGIN INSERT INTO "
     "asset_text_search(asset_text_search,rowid,name,tags) SELECT 'delete',asset_rowid,name,"
     "(SELECT group_concat(char(10)||char(10)||t.name,'')||char(10)||char(10) FROM tags AS t "
     "WHERE t.asset_id=new.asset_id AND t.name IS NOT new.name) FROM asset_text_source WHERE "
     "asset_id=new.asset_id; INSERT INTO asset_text_search(rowid,name,tags) SELECT "
     "asset_rowid,name,tags FROM asset_text_source WHERE asset_id=new.asset_id; END"},
    // An update takes one tag out of the tags of its old asset and puts it into those of its new
    // one, which may be the same.
    {"trigger", "tag_text_after_update",
     "CREATE TRIGGER tag_text_after_update AFTER UPDATE ON tags BEGIN INSERT INTO "
     "asset_text_search(asset_text_search,rowid,name,tags) SELECT 'delete',asset_rowid,name,"
     "(SELECT group_concat(char(10)||char(10)||n,'')||char(10)||char(10) FROM (SELECT t.name AS "
     "n FROM tags AS t WHERE t.asset_id=old.asset_id AND NOT (t.asset_id IS new.asset_id AND "
     "t.name IS new.name) UNION ALL SELECT old.name)) FROM asset_text_source WHERE "
     "asset_id=old.asset_id; INSERT INTO asset_text_search(asset_text_search,rowid,name,tags) "
     "SELECT 'delete',asset_rowid,name,(SELECT "
     "group_concat(char(10)||char(10)||t.name,'')||char(10)||char(10) FROM tags AS t WHERE "
     "t.asset_id=new.asset_id AND t.name IS NOT new.name) FROM asset_text_source WHERE "
     "asset_id=new.asset_id AND new.asset_id IS NOT old.asset_id; INSERT INTO "
     "asset_text_search(rowid,name,tags) SELECT asset_rowid,name,tags FROM asset_text_source "
     "WHERE asset_id IN (old.asset_id,new.asset_id); END"},
    {"trigger", "tag_text_after_delete",
     "CREATE TRIGGER tag_text_after_delete AFTER DELETE ON tags BEGIN INSERT INTO "
     "asset_text_search(asset_text_search,rowid,name,tags) SELECT 'delete',asset_rowid,name,"
     "(SELECT group_concat(char(10)||char(10)||n,'')||char(10)||char(10) FROM (SELECT t.name AS "
     "n FROM tags AS t WHERE t.asset_id=old.asset_id UNION ALL SELECT old.name)) FROM "
     "asset_text_source WHERE asset_id=old.asset_id; INSERT INTO "
     "asset_text_search(rowid,name,tags) SELECT asset_rowid,name,tags FROM asset_text_source "
     "WHERE asset_id=old.asset_id; END"},
}};

// Builds the index from the view, every asset at once.
constexpr std::string_view kFill =
    "INSERT INTO asset_text_search(asset_text_search) VALUES('rebuild')";

// FTS5's own check, against its content: every row of the view tokenized afresh must give the
// terms the index holds, no more and no fewer, and the index itself must read back whole. A
// mismatch is SQLITE_CORRUPT_VTAB. One pass catches a damaged index and one out of step alike.
constexpr std::string_view kCheck =
    "INSERT INTO asset_text_search(asset_text_search,rank) VALUES('integrity-check',1)";

// A trigram is three characters: a shorter run cannot be looked up at all.
constexpr std::size_t kTrigram = 3;
// More trigrams of a long text narrow its candidates little more and each costs a look-up.
constexpr std::size_t kMostTrigrams = 16;

bool is_corruption(const sqlite::DbError& error) {
  return (error.code & 0xff) == SQLITE_CORRUPT;
}

// Every part the index has had in any of its forms: its triggers by the prefixes of their names,
// its view and its table (whose own tables go with it).
constexpr std::string_view kOwnedParts =
    "SELECT type,name,sql FROM sqlite_master WHERE (type='trigger' AND (name LIKE "
    "'asset\\_text\\_%' ESCAPE '\\' OR name LIKE 'tag\\_text\\_%' ESCAPE '\\')) OR (type IN "
    "('view','table') AND name IN ('asset_text_source','asset_text_search'))";

struct OwnedPart {
  std::string type;
  std::string name;
  std::optional<std::string> sql;
};

// The parts of the index that the file holds now, in whatever form.
sqlite::DbResult<std::vector<OwnedPart>> owned_parts(sqlite::Database& db) {
  auto owned = db.prepare(kOwnedParts);
  if (!owned)
    return sqlite::db_fail(std::move(owned.error()));
  std::vector<OwnedPart> parts;
  auto walked = owned->for_each_row([&](const sqlite::Statement& row) -> sqlite::DbStatus {
    auto type = row.text(0);
    auto name = row.text(1);
    if (!type || !name)
      return sqlite::db_fail(std::move(!type ? type.error() : name.error()));
    // A part without the text of its statement is not of the current form.
    auto sql = row.text(2);
    parts.push_back({std::move(*type), std::move(*name),
                     sql ? std::optional<std::string>(std::move(*sql)) : std::nullopt});
    return {};
  });
  if (!walked)
    return sqlite::db_fail(std::move(walked.error()));
  return parts;
}

// Whether the file holds the parts of the index as they are written now, and no other: each part
// named once in sqlite_master, so as many parts as written, each one of them.
bool parts_as_written(const std::vector<OwnedPart>& owned) {
  return owned.size() == kParts.size() &&
         std::all_of(owned.begin(), owned.end(), [](const OwnedPart& found) {
           return std::any_of(kParts.begin(), kParts.end(), [&](const IndexPart& part) {
             return part.type == found.type && part.name == found.name && found.sql == part.sql;
           });
         });
}

// Whether the index can be trusted: all its parts in their current form and its terms those of
// the library's names and tags. A damaged index is only a reason to rebuild it.
sqlite::DbResult<bool> in_step(sqlite::Database& db, const std::vector<OwnedPart>& owned) {
  if (!parts_as_written(owned))
    return false;
  if (auto checked = db.execute(kCheck); !checked) {
    if (is_corruption(checked.error()))
      return false;
    return sqlite::db_fail(std::move(checked.error()));
  }
  return true;
}

// The text between double quotes, each one in it doubled: an SQL name, or a string of the
// index's query syntax.
std::string double_quoted(std::string_view text) {
  std::string quoted = "\"";
  for (char c : text) {
    quoted += c;
    if (c == '"')
      quoted += '"';
  }
  return quoted + '"';
}

sqlite::DbStatus rebuild_parts(sqlite::Database& db, const std::vector<OwnedPart>& owned) {
  // The triggers first, then the view: each names what comes after it.
  for (std::string_view type : {"trigger", "view", "table"}) {
    for (const OwnedPart& part : owned) {
      if (part.type != type)
        continue;
      if (auto dropped = db.execute("DROP " + part.type + " " + double_quoted(part.name)); !dropped)
        return dropped;
    }
  }
  for (const IndexPart& part : kParts) {
    if (auto created = db.execute(part.sql); !created)
      return created;
  }
  return db.execute(kFill);
}

// Byte offsets of the scalars of well-formed UTF-8 text, and its end.
std::vector<std::size_t> scalar_offsets(std::string_view text) {
  std::vector<std::size_t> offsets;
  for (std::size_t at = 0; at < text.size(); at += text::decode_scalar(text, at).length)
    offsets.push_back(at);
  offsets.push_back(text.size());
  return offsets;
}

} // namespace

Status ensure_text_index(sqlite::Database& db) {
  auto owned = owned_parts(db);
  if (!owned)
    return fail(asset_db_error(owned.error()));
  auto trusted = in_step(db, *owned);
  if (!trusted)
    return fail(asset_db_error(trusted.error()));
  if (*trusted)
    return {};
  // Whole or not at all: a library never holds half an index.
  if (auto began = db.execute("BEGIN"); !began)
    return fail(asset_db_error(began.error()));
  auto built = rebuild_parts(db, *owned);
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
  std::vector<std::string_view> asked;
  for (std::size_t begin = 0; begin <= text.size() && asked.size() < kMostTrigrams;) {
    const std::size_t end = std::min(text.find_first_of("%_", begin), text.size());
    const std::string_view run = text.substr(begin, end - begin);
    begin = end + 1;
    const std::vector<std::size_t> at = scalar_offsets(run);
    const std::size_t scalars = at.size() - 1;
    if (scalars < kTrigram)
      continue;
    // Trigrams side by side cover the run, the last one ending where it ends: a name that holds
    // the run holds each of them.
    for (std::size_t first = 0; asked.size() < kMostTrigrams; first += kTrigram) {
      first = std::min(first, scalars - kTrigram);
      const std::string_view trigram = run.substr(at[first], at[first + kTrigram] - at[first]);
      if (std::find(asked.begin(), asked.end(), trigram) == asked.end()) {
        asked.push_back(trigram);
        match += (match.empty() ? "" : " AND ") + double_quoted(trigram);
      }
      if (first + kTrigram == scalars)
        break;
    }
  }
  if (match.empty())
    return std::nullopt;
  return match;
}

} // namespace kavro::assets

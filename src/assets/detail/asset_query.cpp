#include "assets/detail/asset_query.hpp"

#include "assets/db/asset.hpp"
#include "assets/db/asset_database.hpp"
#include "assets/db/asset_store.hpp"
#include "assets/db/row_set_filter.hpp"
#include "assets/db/text_index.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <vector>

namespace kavro::assets {
namespace {

// Each filter is one term over `assets`, and only the terms a query switches on go into its
// statement: a term that is always true still costs its evaluation on every row and keeps SQLite
// from serving a kind, source or date filter from its index. Parameters keep fixed numbers
// (?1 text, ?2 kind, ?3 source, ?4 tag, ?5 collection, ?6 page size, ?7 offset, ?8 since,
// ?9 until, ?10 and ?11 playing time, ?12 picture size, ?13 and ?14 the deep-page position,
// ?15 the matching rows as a list, ?16 the free text as a query of the index of names and tags,
// ?17 the matching rows as a set for among_rows, ?18 the list keep_row collects them in).
//
// Free text: LIKE folds ASCII letters only, as lower() does, so the name test stays as it is.
// Parsing the record for the name is the cost of a text search, so the raw record text is read
// for it first (record_name_holds, see db/record_text_filter.hpp): only records it cannot decide
// are parsed. The name test comes first: most rows fail it at once, and the tag test, a look-up
// per row, then runs only for the rest, on rowids rather than on id texts.
constexpr std::string_view kFreeTextTerm =
    "(coalesce(record_name_holds(data,?1),lower(json_extract(data,'$.name')) LIKE "
    "'%'||lower(?1)||'%') "
    "OR rowid IN (SELECT a.rowid FROM tags AS t JOIN assets AS a ON a.id=t.asset_id WHERE t.name "
    "LIKE '%'||?1||'%'))";
// The same tests, on only the rows that the index of names and tags (db/text_index.hpp) offers
// for the text: every row that matches is among them, and the tests decide each one, so the
// answer is what the tests alone give. The index drives the statement (kTextIndexSource) and
// hands its rows over in rowid order; each row offered is tested against its own tags rather
// than against the tags of the whole library.
constexpr std::string_view kTextIndexSource =
    "asset_text_search CROSS JOIN assets ON assets.rowid=asset_text_search.rowid";
constexpr std::string_view kTextIndexTerm = "asset_text_search MATCH ?16";
constexpr std::string_view kIndexedFreeTextTerm =
    "(coalesce(record_name_holds(data,?1),lower(json_extract(data,'$.name')) LIKE "
    "'%'||lower(?1)||'%') "
    "OR EXISTS(SELECT 1 FROM tags WHERE asset_id=assets.id AND name LIKE '%'||?1||'%'))";
constexpr std::string_view kKindTerm = "kind=?2";
constexpr std::string_view kSourceTerm = "source=?3";
constexpr std::string_view kTagTerm = "id IN (SELECT asset_id FROM tags WHERE name=?4)";
constexpr std::string_view kCollectionTerm =
    "id IN (SELECT asset_id FROM collection_assets WHERE collection_id=?5)";
constexpr std::string_view kSinceTerm = "created>=?8";
constexpr std::string_view kUntilTerm = "created<=?9";
constexpr std::string_view kMinDurationTerm = "json_extract(data,'$.duration')>=?10";
constexpr std::string_view kMaxDurationTerm = "json_extract(data,'$.duration')<=?11";
constexpr std::string_view kResolutionTerm =
    "MIN(json_extract(data,'$.width'),json_extract(data,'$.height'))>=?12";

constexpr int kPivotParameter = 13;
constexpr int kSkipParameter = 14;
constexpr int kMatchesParameter = 15;
constexpr int kTextIndexParameter = 16;
constexpr int kMatchedRowsParameter = 17;
constexpr int kKeptRowsParameter = 18;

struct SortOrder {
  std::string_view sort;
  // Placed after ORDER BY; id ascending follows it, so ties never leave the order open.
  std::string_view key;
  // The same key as a value to compare with, under the order's collation.
  std::string_view value;
  bool descending = false;
  bool nullable = false;
  // An index yields the rows in key order, so a page can be found by walking the index only.
  bool indexed = false;
};

// The orders must stay identical to their indexes (db/schema.cpp), or SQLite cannot use them.
constexpr std::array<SortOrder, 4> kSortOrders = {{
    {"name", "json_extract(data,'$.name') COLLATE NOCASE ASC",
     "json_extract(data,'$.name') COLLATE NOCASE", false, true, true},
    {"size", "size DESC", "size", true, false, true},
    {"duration", "json_extract(data,'$.duration') DESC", "json_extract(data,'$.duration')", true,
     true, true},
    {"oldest", "created ASC", "created", false, false, true},
}};
constexpr SortOrder kNewestFirst = {"", "created DESC", "created", true, false, true};

// The end of the day as text sorts after every creation time of that day.
constexpr std::string_view kEndOfDay = "T23:59:59.999999Z";
constexpr std::int64_t kMaxResolution = 10000;

const SortOrder& sort_order(std::string_view sort) {
  const auto found = std::find_if(kSortOrders.begin(), kSortOrders.end(),
                                  [&](const SortOrder& order) { return order.sort == sort; });
  return found == kSortOrders.end() ? kNewestFirst : *found;
}

// Digits only, between `min` and `max` of them.
std::optional<int> number_field(std::string_view& text, std::size_t min, std::size_t max) {
  std::size_t length = 0;
  int value = 0;
  while (length < text.size() && length < max && text[length] >= '0' && text[length] <= '9') {
    value = value * 10 + (text[length] - '0');
    ++length;
  }
  if (length < min)
    return std::nullopt;
  text.remove_prefix(length);
  return value;
}

bool take_hyphen(std::string_view& text) {
  if (text.empty() || text.front() != '-')
    return false;
  text.remove_prefix(1);
  return true;
}

// The whole text as year-month-day of a day that exists.
bool is_calendar_date(std::string_view text) {
  const auto year = number_field(text, 1, 4);
  if (!year || !take_hyphen(text))
    return false;
  const auto month = number_field(text, 1, 2);
  if (!month || !take_hyphen(text))
    return false;
  const auto day = number_field(text, 1, 2);
  if (!day || !text.empty())
    return false;
  const std::chrono::year_month_day date{std::chrono::year(*year),
                                         std::chrono::month(static_cast<unsigned>(*month)),
                                         std::chrono::day(static_cast<unsigned>(*day))};
  return date.ok();
}

struct Advanced {
  std::string since;
  std::string until;
  double min_duration = 0;
  double max_duration = 0;
  std::int64_t resolution = 0;
};

// A member of the wrong JSON type counts as absent; a value that is no object means no filter.
Advanced read_advanced(const std::optional<json::Value>& advanced) {
  Advanced read;
  if (!advanced || !advanced->is_object())
    return read;
  const json::Value& members = *advanced;
  auto member = [&](const char* key) -> const json::Value* {
    const auto found = members.find(key);
    return found == members.end() ? nullptr : &*found;
  };
  if (const auto* since = member("since"); since != nullptr && since->is_string())
    read.since = since->get<std::string>();
  if (const auto* until = member("until"); until != nullptr && until->is_string())
    read.until = until->get<std::string>();
  if (const auto* min = member("minDuration"); min != nullptr && min->is_number())
    read.min_duration = min->get<double>();
  if (const auto* max = member("maxDuration"); max != nullptr && max->is_number())
    read.max_duration = max->get<double>();
  if (const auto* resolution = member("resolution"); resolution != nullptr) {
    if (resolution->is_number_unsigned()) {
      read.resolution = static_cast<std::int64_t>(
          std::min<std::uint64_t>(resolution->get<std::uint64_t>(), kMaxResolution));
    } else if (resolution->is_number_integer() && resolution->get<std::int64_t>() == 0) {
      read.resolution = 0;
    }
  }
  return read;
}

struct Bound {
  const AssetQuery& query;
  const Advanced& advanced;
  std::string collection;
  std::int64_t page_size = 1;
  std::string until;
  std::int64_t pivot = 0;
  std::int64_t skip = 0;
  std::string matches; // rowids as a JSON array
  // The free text as a query of the index; empty where the index cannot narrow the text.
  std::string text_index_match;
  std::vector<std::int64_t> matched_rows; // ascending
  std::vector<std::int64_t>* kept_rows = nullptr;
};

// Binds every parameter up to the highest one the statement text uses.
sqlite::DbStatus bind_parameters(sqlite::Statement& statement, const Bound& bound) {
  const int count = statement.parameter_count();
  for (int index = 1; index <= count; ++index) {
    sqlite::DbStatus done;
    switch (index) {
    case 1:
      done = statement.bind(index, bound.query.query);
      break;
    case 2:
      done = statement.bind(index, bound.query.kind);
      break;
    case 3:
      done = statement.bind(index, bound.query.source);
      break;
    case 4:
      done = statement.bind(index, bound.query.tag);
      break;
    case 5:
      done = statement.bind(index, bound.collection);
      break;
    case 6:
      done = statement.bind(index, bound.page_size);
      break;
    case 7:
      done = statement.bind(index, static_cast<std::int64_t>(bound.query.offset));
      break;
    case 8:
      done = statement.bind(index, bound.advanced.since);
      break;
    case 9:
      done = statement.bind(index, bound.until);
      break;
    case 10:
      done = statement.bind(index, bound.advanced.min_duration);
      break;
    case 11:
      done = statement.bind(index, bound.advanced.max_duration);
      break;
    case 12:
      done = statement.bind(index, bound.advanced.resolution);
      break;
    case kPivotParameter:
      done = statement.bind(index, bound.pivot);
      break;
    case kSkipParameter:
      done = statement.bind(index, bound.skip);
      break;
    case kMatchesParameter:
      done = statement.bind(index, bound.matches);
      break;
    case kTextIndexParameter:
      done = statement.bind(index, bound.text_index_match);
      break;
    case kMatchedRowsParameter:
      done = sqlite::bind_rows(statement, index, bound.matched_rows);
      break;
    case kKeptRowsParameter:
      done = sqlite::bind_row_list(statement, index, *bound.kept_rows);
      break;
    default:
      break;
    }
    if (!done)
      return done;
  }
  return {};
}

sqlite::DbResult<sqlite::Statement> prepared(sqlite::Database& db, const std::string& sql,
                                             const Bound& bound) {
  auto statement = db.prepare(sql);
  if (!statement)
    return sqlite::db_fail(std::move(statement.error()));
  if (auto done = bind_parameters(*statement, bound); !done)
    return sqlite::db_fail(std::move(done.error()));
  return statement;
}

struct Condition {
  std::vector<std::string_view> terms;
  // A term reads the record text, so every candidate row is parsed and no index serves it.
  bool reads_record = false;
  // Where the rows come from: the table itself, or the index of names and tags joined to it
  // (only the pass over the matches of a filter that reads records takes this one).
  std::string_view source = "assets";
};

Condition condition(const Bound& bound) {
  Condition made;
  auto add = [&](bool active, std::string_view term, bool reads_record) {
    if (!active)
      return;
    made.terms.push_back(term);
    made.reads_record = made.reads_record || reads_record;
  };
  const bool indexed = !bound.text_index_match.empty();
  if (indexed)
    made.source = kTextIndexSource;
  add(indexed, kTextIndexTerm, true);
  add(indexed, kIndexedFreeTextTerm, true);
  add(!bound.query.query.empty() && !indexed, kFreeTextTerm, true);
  add(!bound.query.kind.empty(), kKindTerm, false);
  add(!bound.query.source.empty(), kSourceTerm, false);
  add(!bound.query.tag.empty(), kTagTerm, false);
  add(!bound.collection.empty(), kCollectionTerm, false);
  add(!bound.advanced.since.empty(), kSinceTerm, false);
  add(!bound.until.empty(), kUntilTerm, false);
  add(bound.advanced.min_duration > 0, kMinDurationTerm, true);
  add(bound.advanced.max_duration > 0, kMaxDurationTerm, true);
  add(bound.advanced.resolution > 0, kResolutionTerm, true);
  return made;
}

// " WHERE " and the terms joined by AND, with `extra` as one more term; empty without terms.
std::string where(const Condition& condition, std::string_view extra = {}) {
  std::string text;
  auto append = [&](std::string_view term) {
    text += text.empty() ? " WHERE " : " AND ";
    text += term;
  };
  for (std::string_view term : condition.terms)
    append(term);
  if (!extra.empty())
    append(extra);
  return text;
}

sqlite::DbResult<std::int64_t> single_integer(sqlite::Database& db, const std::string& sql,
                                              const Bound& bound) {
  auto statement = prepared(db, sql, bound);
  if (!statement)
    return sqlite::db_fail(std::move(statement.error()));
  auto row = statement->step();
  if (!row)
    return sqlite::db_fail(std::move(row.error()));
  if (!*row)
    return sqlite::db_fail(sqlite::DbError{0, std::string(sqlite::kNoRows)});
  return statement->integer(0);
}

struct PageRows {
  std::vector<std::int64_t> rows;
  std::optional<std::int64_t> total;
};

// Rowids of the statement's rows in order.
sqlite::DbStatus collect_rows(sqlite::Database& db, const std::string& sql, const Bound& bound,
                              PageRows& page) {
  auto statement = prepared(db, sql, bound);
  if (!statement)
    return sqlite::db_fail(std::move(statement.error()));
  return statement->for_each_row([&](const sqlite::Statement& row) -> sqlite::DbStatus {
    auto rowid = row.integer(0);
    if (!rowid)
      return sqlite::db_fail(std::move(rowid.error()));
    page.rows.push_back(*rowid);
    return {};
  });
}

std::string page_sql(const Condition& condition, const SortOrder& order, std::string_view columns,
                     std::string_view extra = {}, std::string_view offset = "?7") {
  return "SELECT " + std::string(columns) + " FROM assets" + where(condition, extra) +
         " ORDER BY " + std::string(order.key) + ",id LIMIT ?6 OFFSET " + std::string(offset);
}

// A deep page in an indexed order: the row at the offset in key order alone is found by walking
// the index, without reading the table for the id that breaks ties. The rows with a key before
// that row's are counted from the index as well; the page is then the rows from that key on, in
// the full order, past those of its own key that lie before the offset.
sqlite::DbStatus keyed_page(sqlite::Database& db, const Condition& condition,
                            const SortOrder& order, Bound& bound, PageRows& page) {
  const std::string value(order.value);
  auto pivot = prepared(db,
                        "SELECT rowid," + value + " IS NULL FROM assets" + where(condition) +
                            " ORDER BY " + std::string(order.key) + " LIMIT 1 OFFSET ?7",
                        bound);
  if (!pivot)
    return sqlite::db_fail(std::move(pivot.error()));
  auto found = pivot->step();
  if (!found)
    return sqlite::db_fail(std::move(found.error()));
  if (!*found)
    return {};
  auto rowid = pivot->integer(0);
  auto is_null = pivot->integer(1);
  if (!rowid || !is_null)
    return sqlite::db_fail(std::move(!rowid ? rowid.error() : is_null.error()));
  // Ascending, SQLite puts the rows without a key first; descending, last. A pivot without a key
  // is therefore only reached ascending, among the first rows, and the offset holds as it is.
  if (*is_null != 0)
    return collect_rows(db, page_sql(condition, order, "rowid"), bound, page);

  bound.pivot = *rowid;
  const std::string pivot_value = "(SELECT " + value + " FROM assets WHERE rowid=?13)";
  const std::string before = value + (order.descending ? ">" : "<") + pivot_value;
  auto counted =
      single_integer(db, "SELECT count(*) FROM assets" + where(condition, before), bound);
  if (!counted)
    return sqlite::db_fail(std::move(counted.error()));
  std::int64_t skip = static_cast<std::int64_t>(bound.query.offset) - *counted;
  if (order.nullable && !order.descending) {
    auto keyless = single_integer(
        db, "SELECT count(*) FROM assets" + where(condition, value + " IS NULL"), bound);
    if (!keyless)
      return sqlite::db_fail(std::move(keyless.error()));
    skip -= *keyless;
  }
  bound.skip = skip;
  std::string from = value + (order.descending ? "<=" : ">=") + pivot_value;
  // Descending, the rows without a key follow every row with one: the page may reach them.
  if (order.nullable && order.descending)
    from = "(" + from + " OR " + value + " IS NULL)";
  return collect_rows(db, page_sql(condition, order, "rowid", from, "?14"), bound, page);
}

std::string rowid_list(const std::vector<std::int64_t>& rows) {
  std::string list = "[";
  for (std::int64_t row : rows)
    list += (list.size() > 1 ? "," : "") + std::to_string(row);
  return list + "]";
}

// Whether the page among `matches` rows of `rows` is found quicker by walking the order's index
// and keeping the entries among the matches than by looking every match up and sorting them. The
// walk passes about `wanted` × `rows` / `matches` entries, each a few times cheaper than a
// look-up, and looks up the rows it keeps, each out of the table's order and so dearer than a
// look-up of the sort, which goes in rowid order.
bool walk_order_index(std::int64_t wanted, std::int64_t rows, std::int64_t matches) {
  constexpr std::int64_t kStepsPerLookup = 5;
  constexpr std::int64_t kKeptRowCost = 3;
  return wanted * (rows / (kStepsPerLookup * matches) + kKeptRowCost) < matches;
}

// A filter that parses records: one pass over the table in its own order finds every match (and
// so the total) without sorting them; the page is then ordered among the matches alone, which an
// order's index serves when they are many and a small sort when they are few.
sqlite::DbStatus matched_page(sqlite::Database& db, const Condition& condition,
                              const SortOrder& order, Bound& bound, PageRows& page) {
  // The matches are collected as the statement finds them, in one step of it.
  PageRows matched;
  bound.kept_rows = &matched.rows;
  auto found = single_integer(db,
                              "SELECT count(keep_row(?18,assets.rowid)) FROM " +
                                  std::string(condition.source) + where(condition),
                              bound);
  bound.kept_rows = nullptr;
  if (!found)
    return sqlite::db_fail(std::move(found.error()));
  const auto matches = static_cast<std::int64_t>(matched.rows.size());
  page.total = matches;
  if (matched.rows.empty())
    return {};
  // The highest rowid bounds the number of rows without counting them.
  auto rows = single_integer(db, "SELECT max(rowid) FROM assets", bound);
  if (!rows)
    return sqlite::db_fail(std::move(rows.error()));
  if (walk_order_index(static_cast<std::int64_t>(bound.query.offset) + bound.page_size, *rows,
                       matches)) {
    // Without a constraint SQLite can look rows up by, it walks the order's index.
    std::sort(matched.rows.begin(), matched.rows.end());
    bound.matched_rows = std::move(matched.rows);
    const Condition among{{"among_rows(?17,rowid)"}, false};
    return collect_rows(db, page_sql(among, order, "rowid"), bound, page);
  }
  bound.matches = rowid_list(matched.rows);
  const Condition among{{"rowid IN (SELECT value FROM json_each(?15))"}, false};
  return collect_rows(db, page_sql(among, order, "rowid"), bound, page);
}

} // namespace

Result<json::Value> query_assets(sqlite::Database& db, const AssetQuery& query) {
  const Advanced advanced = read_advanced(query.advanced);
  for (const std::string* date : {&advanced.since, &advanced.until}) {
    if (!date->empty() && !is_calendar_date(*date))
      return fail(kInvalidDateFilter);
  }
  Bound bound{query,
              advanced,
              query.collection.value_or(std::string()),
              std::clamp<std::int64_t>(query.limit, 1, kMaxPageSize),
              advanced.until.empty() ? std::string() : advanced.until + std::string(kEndOfDay),
              0,
              0,
              std::string(),
              text_index_match(query.query, db.like_pattern_limit()).value_or(std::string()),
              {}};
  const Condition filter = condition(bound);
  const SortOrder& order = sort_order(query.sort);

  // A filter that parses records costs a pass over the whole table: the total and the matches come
  // from that one pass, in table order, rather than from a walk of an order's index that looks up
  // every row it passes.
  PageRows page;
  sqlite::DbStatus listed;
  if (filter.reads_record)
    listed = matched_page(db, filter, order, bound, page);
  else if (query.offset > 0 && order.indexed)
    listed = keyed_page(db, filter, order, bound, page);
  else
    listed = collect_rows(db, page_sql(filter, order, "rowid"), bound, page);
  if (!listed)
    return fail(asset_db_error(listed.error()));
  if (!page.total) {
    auto total = single_integer(db, "SELECT count(*) FROM assets" + where(filter), bound);
    if (!total)
      return fail(asset_db_error(total.error()));
    page.total = *total;
  }

  json::Value items = json::Value::array();
  if (!page.rows.empty()) {
    const std::string rows = rowid_list(page.rows);
    auto records = db.prepare("SELECT a.data FROM json_each(?1) AS p JOIN assets AS a ON "
                              "a.rowid=p.value ORDER BY p.key");
    if (!records)
      return fail(asset_db_error(records.error()));
    if (auto done = records->bind(1, rows); !done)
      return fail(asset_db_error(done.error()));
    std::optional<Error> damaged;
    auto walked = records->for_each_row([&](const sqlite::Statement& row) -> sqlite::DbStatus {
      auto data = row.text(0);
      if (!data)
        return sqlite::db_fail(std::move(data.error()));
      auto asset = parse_asset_json(*data);
      if (!asset) {
        damaged = Error(std::string(kAssetIndexDamaged));
        return sqlite::db_fail(sqlite::DbError{});
      }
      items.push_back(asset_to_json_value(*asset));
      return {};
    });
    if (damaged)
      return fail(std::move(*damaged));
    if (!walked)
      return fail(asset_db_error(walked.error()));
  }

  json::Value result = json::Value::object();
  result["items"] = std::move(items);
  result["total"] = *page.total;
  return result;
}

} // namespace kavro::assets

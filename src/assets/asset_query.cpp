/*
 * Answers one page of the asset list as JSON, with the number of all matches beside it.
 * query_assets reads the advanced filters into plain values, checks the dates, then runs two
 * statements over the same kCondition: one counts, the other fetches the sorted page. Both are
 * prepared and bound by the same helper, so total and items rest on the same filters. A filter is
 * switched off by its neutral value, an empty text or a number of zero or less, and not by
 * changing the SQL.
 */
#include "assets/asset_query.hpp"

#include "assets/asset.hpp"
#include "assets/asset_store.hpp"
#include "assets/db/asset_database.hpp"

#include <algorithm>
#include <array>
#include <chrono>

namespace kavro::assets {
namespace {

// ?6 and ?7 (page size and offset) do not occur in the condition, but SQLite numbers a
// statement's parameters up to the highest index used, so the count binds them too.
constexpr std::string_view kCondition =
    "(?1='' OR lower(json_extract(data,'$.name')) LIKE '%'||lower(?1)||'%' OR id IN (SELECT "
    "asset_id FROM tags WHERE name LIKE '%'||?1||'%')) AND (?2='' OR kind=?2) AND (?3='' OR "
    "source=?3) AND (?4='' OR id IN (SELECT asset_id FROM tags WHERE name=?4)) AND (?5='' OR id "
    "IN (SELECT asset_id FROM collection_assets WHERE collection_id=?5)) AND (?8='' OR "
    "created>=?8) AND (?9='' OR created<=?9) AND (?10<=0 OR "
    "json_extract(data,'$.duration')>=?10) AND (?11<=0 OR json_extract(data,'$.duration')<=?11) "
    "AND (?12<=0 OR MIN(json_extract(data,'$.width'),json_extract(data,'$.height'))>=?12)";

struct SortOrder {
  std::string_view sort;
  std::string_view key;
};

// The name order must stay identical to the display-name index, or SQLite cannot use it.
constexpr std::array<SortOrder, 4> kSortOrders = {{
    {"name", "json_extract(data,'$.name') COLLATE NOCASE ASC"},
    {"size", "size DESC"},
    {"duration", "json_extract(data,'$.duration') DESC"},
    {"oldest", "created ASC"},
}};
constexpr std::string_view kNewestFirst = "created DESC";

// The end of the day as text sorts after every creation time of that day.
constexpr std::string_view kEndOfDay = "T23:59:59.999999Z";
// Cap for the resolution filter, which looks at the shorter side: 1920x1080 and 1080x1920 both
// pass a resolution of 1080.
constexpr std::int64_t kMaxResolution = 10000;

// The result is pasted into the SQL, since a bound parameter cannot stand for an ORDER BY
// expression. Returning only the constants above keeps the request's own text out of the
// statement; an unknown name falls back to newest first.
std::string_view order_key(std::string_view sort) {
  const auto found = std::find_if(kSortOrders.begin(), kSortOrders.end(),
                                  [&](const SortOrder& order) { return order.sort == sort; });
  return found == kSortOrders.end() ? kNewestFirst : found->key;
}

// Digits only, between `min` and `max` of them.
std::optional<int> number_field(std::string_view& text, std::size_t min, std::size_t max) {
  // For "2024-05-01" with max 4 this reads 2024 and leaves "-05-01". For "12024-05-01" it stops
  // after 1202, and the caller then meets a 4 where it wants a hyphen. The limit also keeps value
  // well inside int. Too few digits leave text untouched.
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
  // ok() knows month lengths and leap years: 2024-02-29 passes, 2023-02-29 and 2024-13-01 do not.
  const std::chrono::year_month_day date{std::chrono::year(*year),
                                         std::chrono::month(static_cast<unsigned>(*month)),
                                         std::chrono::day(static_cast<unsigned>(*day))};
  return date.ok();
}

// The defaults are the neutral values that switch each filter off in kCondition.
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
    // Capped while still unsigned, so a huge number cannot turn negative in the cast: 20000
    // becomes 10000. A negative or fractional number fits neither branch and leaves 0, which means
    // no filter.
    if (resolution->is_number_unsigned()) {
      read.resolution = static_cast<std::int64_t>(
          std::min<std::uint64_t>(resolution->get<std::uint64_t>(), kMaxResolution));
    } else if (resolution->is_number_integer() && resolution->get<std::int64_t>() == 0) {
      read.resolution = 0;
    }
  }
  return read;
}

sqlite::DbStatus bind_parameters(sqlite::Statement& statement, const AssetQuery& query,
                                 const Advanced& advanced) {
  // A limit of 0 becomes 1, and one above kMaxPageSize becomes kMaxPageSize.
  const std::int64_t page_size = std::clamp<std::int64_t>(query.limit, 1, kMaxPageSize);
  // An empty until must stay empty, since the suffix alone would switch the filter on. 2024-05-01
  // becomes 2024-05-01T23:59:59.999999Z, which includes that whole day.
  const std::string until =
      advanced.until.empty() ? std::string() : advanced.until + std::string(kEndOfDay);
  // The values go to ?1 through ?12 in this order, so the list must follow the numbers in
  // kCondition: since is ?8 and resolution ?12.
  return statement.bind_all(query.query, query.kind, query.source, query.tag,
                            query.collection.value_or(std::string()), page_size,
                            static_cast<std::int64_t>(query.offset), advanced.since, until,
                            advanced.min_duration, advanced.max_duration, advanced.resolution);
}

sqlite::DbResult<sqlite::Statement> prepared(sqlite::Database& db, const std::string& sql,
                                             const AssetQuery& query, const Advanced& advanced) {
  auto statement = db.prepare(sql);
  if (!statement)
    return sqlite::db_fail(std::move(statement.error()));
  if (auto bound = bind_parameters(*statement, query, advanced); !bound)
    return sqlite::db_fail(std::move(bound.error()));
  return statement;
}

} // namespace

Result<json::Value> query_assets(sqlite::Database& db, const AssetQuery& query) {
  const Advanced advanced = read_advanced(query.advanced);
  for (const std::string* date : {&advanced.since, &advanced.until}) {
    if (!date->empty() && !is_calendar_date(*date))
      return fail(std::string(kInvalidDateFilter));
  }

  auto count =
      prepared(db, "SELECT count(*) FROM assets WHERE " + std::string(kCondition), query, advanced);
  if (!count)
    return fail(asset_db_error(count.error()));
  auto counted = count->step();
  // count(*) gives a row even for an empty table, so a missing row is an error; its DbError is
  // made here because step() itself did not fail.
  if (!counted || !*counted)
    return fail(asset_db_error(counted ? sqlite::DbError{0, std::string(sqlite::kNoRows)}
                                       : counted.error()));
  auto total = count->integer(0);
  if (!total)
    return fail(asset_db_error(total.error()));

  // Adding id as the last key settles the order of assets with equal sort keys, so pages over
  // unchanged data neither repeat nor skip one.
  auto page = prepared(db,
                       "SELECT data FROM assets WHERE " + std::string(kCondition) + " ORDER BY " +
                           std::string(order_key(query.sort)) + ",id LIMIT ?6 OFFSET ?7",
                       query, advanced);
  if (!page)
    return fail(asset_db_error(page.error()));
  json::Value items = json::Value::array();
  // The row callback can return only a database error, so a row that does not parse is noted here
  // and a blank DbError reports the failure to the walk. damaged is therefore tested before
  // walked, or the blank error would be answered instead. One damaged row fails the whole query.
  std::optional<Error> damaged;
  auto walked = page->for_each_row([&](const sqlite::Statement& row) -> sqlite::DbStatus {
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

  json::Value result = json::Value::object();
  result["items"] = std::move(items);
  // Counts all matches, not just this page: with 120 matches and a limit of 50, total is 120 while
  // items holds at most 50.
  result["total"] = *total;
  return result;
}

} // namespace kavro::assets

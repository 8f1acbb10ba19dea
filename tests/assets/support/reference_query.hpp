#pragma once

// The asset query as one fixed statement: a count and a page over the single condition that
// defines what the query answers, every order with its id tie-break. The query's own statements
// must answer exactly what these do; the differential tests compare the two and the query
// benchmark sets one beside the other.

#include "assets/db/asset.hpp"
#include "assets/db/sqlite.hpp"
#include "assets/detail/asset_query.hpp"
#include "core/json/value.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::assets::testing {

inline constexpr std::string_view kReferenceCondition =
    "(?1='' OR lower(json_extract(data,'$.name')) LIKE '%'||lower(?1)||'%' OR id IN (SELECT "
    "asset_id FROM tags WHERE name LIKE '%'||?1||'%')) AND (?2='' OR kind=?2) AND (?3='' OR "
    "source=?3) AND (?4='' OR id IN (SELECT asset_id FROM tags WHERE name=?4)) AND (?5='' OR id "
    "IN (SELECT asset_id FROM collection_assets WHERE collection_id=?5)) AND (?8='' OR "
    "created>=?8) AND (?9='' OR created<=?9) AND (?10<=0 OR "
    "json_extract(data,'$.duration')>=?10) AND (?11<=0 OR json_extract(data,'$.duration')<=?11) "
    "AND (?12<=0 OR MIN(json_extract(data,'$.width'),json_extract(data,'$.height'))>=?12)";

inline std::string_view reference_order(std::string_view sort) {
  if (sort == "name")
    return "json_extract(data,'$.name') COLLATE NOCASE ASC";
  if (sort == "size")
    return "size DESC";
  if (sort == "duration")
    return "json_extract(data,'$.duration') DESC";
  if (sort == "oldest")
    return "created ASC";
  return "created DESC";
}

// The ids of a page in order and the number of all matches.
struct Answer {
  std::vector<std::string> ids;
  std::int64_t total = -1;
  friend bool operator==(const Answer&, const Answer&) = default;
};

// The answer of query_assets' result object.
inline Answer answer_of(const json::Value& result) {
  Answer answer;
  for (const json::Value& item : result.at("items"))
    answer.ids.push_back(item.at("id").get<std::string>());
  answer.total = result.at("total").get<std::int64_t>();
  return answer;
}

// The count, then the page of records, as the single statement gives them. The members of
// `advanced` are read without type rules: callers only set members of the right types.
inline sqlite::DbResult<Answer> reference_answer(sqlite::Database& db, const AssetQuery& query) {
  const json::Value advanced = query.advanced.value_or(json::Value::object());
  const std::int64_t page_size = std::clamp<std::int64_t>(query.limit, 1, kMaxPageSize);
  const std::string since = advanced.value("since", std::string());
  const std::string until_day = advanced.value("until", std::string());
  const std::string until = until_day.empty() ? "" : until_day + "T23:59:59.999999Z";
  auto prepare = [&](const std::string& sql) -> sqlite::DbResult<sqlite::Statement> {
    auto statement = db.prepare(sql);
    if (!statement)
      return statement;
    if (auto bound = statement->bind_all(query.query, query.kind, query.source, query.tag,
                                         query.collection.value_or(std::string()), page_size,
                                         static_cast<std::int64_t>(query.offset), since, until,
                                         advanced.value("minDuration", 0.0),
                                         advanced.value("maxDuration", 0.0),
                                         advanced.value("resolution", std::int64_t{0}));
        !bound)
      return sqlite::db_fail(std::move(bound.error()));
    return statement;
  };
  Answer answer;
  auto count = prepare("SELECT count(*) FROM assets WHERE " + std::string(kReferenceCondition));
  if (!count)
    return sqlite::db_fail(std::move(count.error()));
  auto counted = count->step();
  if (!counted)
    return sqlite::db_fail(std::move(counted.error()));
  auto total = count->integer(0);
  if (!total)
    return sqlite::db_fail(std::move(total.error()));
  answer.total = *total;
  auto page =
      prepare("SELECT data FROM assets WHERE " + std::string(kReferenceCondition) + " ORDER BY " +
              std::string(reference_order(query.sort)) + ",id LIMIT ?6 OFFSET ?7");
  if (!page)
    return sqlite::db_fail(std::move(page.error()));
  auto walked = page->for_each_row([&](const sqlite::Statement& row) -> sqlite::DbStatus {
    auto data = row.text(0);
    if (!data)
      return sqlite::db_fail(std::move(data.error()));
    auto asset = parse_asset_json(*data);
    answer.ids.push_back(asset ? asset->id : "(unreadable record)");
    return {};
  });
  if (!walked)
    return sqlite::db_fail(std::move(walked.error()));
  return answer;
}

} // namespace kavro::assets::testing

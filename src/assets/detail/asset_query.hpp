#pragma once

// The library's list: one fixed SQL condition over `assets` with every caller value bound as a
// parameter, one of five fixed order keys (ties broken by id, so pages neither repeat nor skip),
// pages of at most 200 records and the number of all matches, both read under one lock.

#include "assets/db/sqlite.hpp"
#include "core/json/value.hpp"
#include "core/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kavro::assets {

inline constexpr std::string_view kInvalidDateFilter = "日期筛选无效";
inline constexpr std::uint32_t kMaxPageSize = 200;

struct AssetQuery {
  std::string query;
  std::string kind;
  std::string source;
  std::string tag;
  std::string sort;
  std::uint32_t offset = 0;
  std::uint32_t limit = 0;
  std::optional<std::string> collection;
  std::optional<json::Value> advanced;
};

// {"items": the page's records as built values, "total": the number of all matches}. It only
// reads; the first failure ends it without a partial page.
Result<json::Value> query_assets(sqlite::Database& db, const AssetQuery& query);

} // namespace kavro::assets

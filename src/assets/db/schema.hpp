#pragma once

// The asset database's tables and the statements around them that every operation shares: the
// schema of version 1, the file's checks and version, and the error text of a failed statement.

#include "assets/db/sqlite.hpp"
#include "core/result.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace kavro::assets {

inline constexpr std::string_view kAssetDbErrorPrefix = "本地素材库操作失败：";
inline constexpr std::string_view kSchemaNewer =
    "素材库版本比当前客户端更新，请使用较新版本；原数据未修改";

// "本地素材库操作失败：" followed by the database library's description.
Error asset_db_error(const sqlite::DbError& error);

// The first column of the first row of "PRAGMA quick_check" ("ok" for a sound file).
sqlite::DbResult<std::string> query_quick_check(sqlite::Database& db);
// The schema version stamped in the file.
sqlite::DbResult<std::int32_t> query_user_version(sqlite::Database& db);
// Commits the savepoint `asset_edit` of an asset edit.
sqlite::DbStatus release_asset_edit(sqlite::Database& db);

// The tables and indexes of version 1, created where missing; the version stamped 1. A file of a
// newer version is refused untouched.
Status apply_asset_schema(sqlite::Database& db);

} // namespace kavro::assets

#pragma once

// An SQL function of the asset connection that tells whether a row is among a set of rowids the
// program holds: among_rows(set, rowid), `set` bound with `bind_rows`. A statement that walks an
// index keeping only the rows of the set then reads nothing but the index for the rows it drops,
// where a set given as SQL values would first be built into a table of its own.

#include "assets/db/sqlite.hpp"

#include <cstdint>
#include <vector>

namespace kavro::assets::sqlite {

DbStatus register_row_set_filter(Database& db);

// Binds `rows`, ascending, as the set of among_rows; they must outlive the statement's run.
DbStatus bind_rows(Statement& statement, int index, const std::vector<std::int64_t>& rows);

} // namespace kavro::assets::sqlite

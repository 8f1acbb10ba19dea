#pragma once

// SQL functions of the asset connection over sets of rowids that the program holds, bound to a
// statement as pointers that SQL itself cannot make:
// - among_rows(set, rowid): 1 when the rowid is in the set (bound with `bind_rows`), else 0. A
//   statement that walks an index keeping only the rows of the set then reads nothing but the
//   index for the rows it drops, where a set given as SQL values would first be built into a
//   table of its own.
// - keep_row(list, rowid): appends the rowid to the list (bound with `bind_row_list`) and answers
//   1. `SELECT count(keep_row(?,rowid)) FROM ... WHERE ...` collects every matching rowid in one
//   step of the statement, where answering them as rows costs a step and a read each.
// Without a set, a list or a rowid both answer NULL.

#include "assets/db/sqlite.hpp"

#include <cstdint>
#include <vector>

namespace kavro::assets::sqlite {

DbStatus register_row_set_filter(Database& db);

// Binds `rows`, ascending, as the set of among_rows; they must outlive the statement's run.
DbStatus bind_rows(Statement& statement, int index, const std::vector<std::int64_t>& rows);

// Binds `rows` as the list keep_row appends to; it must outlive the statement's run.
DbStatus bind_row_list(Statement& statement, int index, std::vector<std::int64_t>& rows);

} // namespace kavro::assets::sqlite

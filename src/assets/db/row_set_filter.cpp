/*
 * Lets SQL statements test rowids against a vector of the program, or append rowids to one,
 * through typed pointers bound as parameters. The functions must be registered on the connection
 * before a statement naming them is prepared. The vectors stay the caller's; SQL sees only their
 * address.
 */
#include "assets/db/row_set_filter.hpp"

#include <algorithm>
#include <exception>
#include <sqlite3.h>

namespace kavro::assets::sqlite {
namespace {

// Binding and reading must use the same type name: SQLite gives a null pointer for a different
// one, so a list bound where a set belongs answers NULL.
constexpr const char* kRowSetType = "kavro-asset-row-set";
constexpr const char* kRowListType = "kavro-asset-row-list";

void among_rows(sqlite3_context* context, int, sqlite3_value** values) {
  const auto* rows =
      static_cast<const std::vector<std::int64_t>*>(sqlite3_value_pointer(values[0], kRowSetType));
  if (rows == nullptr || sqlite3_value_type(values[1]) == SQLITE_NULL) {
    sqlite3_result_null(context);
    return;
  }
  // Binary search relies on ascending order: in {2,5,9}, rowid 5 gives 1 and 6 gives 0.
  sqlite3_result_int(
      context,
      std::binary_search(rows->begin(), rows->end(), sqlite3_value_int64(values[1])) ? 1 : 0);
}

void keep_row(sqlite3_context* context, int, sqlite3_value** values) {
  auto* rows =
      static_cast<std::vector<std::int64_t>*>(sqlite3_value_pointer(values[0], kRowListType));
  if (rows == nullptr || sqlite3_value_type(values[1]) == SQLITE_NULL) {
    sqlite3_result_null(context);
    return;
  }
  // No C++ exception may pass through SQLite's C frames, so a failed growth becomes an SQL error.
  try {
    rows->push_back(sqlite3_value_int64(values[1]));
  } catch (const std::exception&) {
    sqlite3_result_error_nomem(context);
    return;
  }
  sqlite3_result_int(context, 1);
}

} // namespace

DbStatus register_row_set_filter(Database& db) {
  if (sqlite3_create_function_v2(db.handle(), "among_rows", 2,
                                 SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                                 among_rows, nullptr, nullptr, nullptr) != SQLITE_OK)
    return db_fail(db.last_error());
  // Not deterministic: each call has its effect, so SQLite must not fold calls together.
  if (sqlite3_create_function_v2(db.handle(), "keep_row", 2, SQLITE_UTF8 | SQLITE_DIRECTONLY,
                                 nullptr, keep_row, nullptr, nullptr, nullptr) != SQLITE_OK)
    return db_fail(db.last_error());
  return {};
}

DbStatus bind_rows(Statement& statement, int index, const std::vector<std::int64_t>& rows) {
  return statement.bind_pointer(index, &rows, kRowSetType);
}

// The list is not cleared first, and rowids arrive in the order SQLite visits them, so sort it
// before using it as a set.
DbStatus bind_row_list(Statement& statement, int index, std::vector<std::int64_t>& rows) {
  return statement.bind_pointer(index, &rows, kRowListType);
}

} // namespace kavro::assets::sqlite

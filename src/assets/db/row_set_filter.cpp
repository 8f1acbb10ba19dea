#include "assets/db/row_set_filter.hpp"

#include <algorithm>
#include <sqlite3.h>

namespace kavro::assets::sqlite {
namespace {

constexpr const char* kRowSetType = "kavro-asset-row-set";

// 1 when the rowid is in the set, 0 when not; NULL without a set (SQL cannot make one) or rowid.
void among_rows(sqlite3_context* context, int, sqlite3_value** values) {
  const auto* rows =
      static_cast<const std::vector<std::int64_t>*>(sqlite3_value_pointer(values[0], kRowSetType));
  if (rows == nullptr || sqlite3_value_type(values[1]) == SQLITE_NULL) {
    sqlite3_result_null(context);
    return;
  }
  sqlite3_result_int(
      context,
      std::binary_search(rows->begin(), rows->end(), sqlite3_value_int64(values[1])) ? 1 : 0);
}

} // namespace

DbStatus register_row_set_filter(Database& db) {
  const int code = sqlite3_create_function_v2(db.handle(), "among_rows", 2,
                                              SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS,
                                              nullptr, among_rows, nullptr, nullptr, nullptr);
  if (code != SQLITE_OK)
    return db_fail(db.last_error());
  return {};
}

DbStatus bind_rows(Statement& statement, int index, const std::vector<std::int64_t>& rows) {
  return statement.bind_pointer(index, &rows, kRowSetType);
}

} // namespace kavro::assets::sqlite

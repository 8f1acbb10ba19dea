#pragma once

// A thin RAII layer over the SQLite C API for the asset database. Every statement is prepared and
// every value is bound as a parameter; statement texts are fixed strings of the code, never built
// from outside input. Errors keep SQLite's own description, which the library's callers put behind
// their fixed prefix.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

struct sqlite3;
struct sqlite3_stmt;

namespace kavro::assets::sqlite {

// The description a query that must find a row gives when it finds none.
inline constexpr std::string_view kNoRows = "Query returned no rows";

struct DbError {
  int code = 0;
  std::string message;

  friend bool operator==(const DbError&, const DbError&) = default;
};

template <class T> using DbResult = std::expected<T, DbError>;
using DbStatus = DbResult<void>;

inline std::unexpected<DbError> db_fail(DbError error) {
  return std::unexpected<DbError>(std::move(error));
}

// A value bound to a parameter.
struct Null {};

class Statement {
public:
  Statement() = default;
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1.
  DbStatus bind(int index, std::string_view text);
  DbStatus bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  DbStatus bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  DbStatus bind(int index, std::int64_t value);
  DbStatus bind(int index, std::uint64_t value);
  DbStatus bind(int index, double value);
  DbStatus bind(int index, Null);
  DbStatus bind(int index, const std::optional<std::string>& text);
  // A pointer that only an SQL function of the program reads back, by the same `type` (a string
  // literal); SQL itself sees NULL. The pointee must outlive the statement's run.
  DbStatus bind_pointer(int index, const void* pointer, const char* type);

  // The highest parameter index of the statement text: binding past it fails.
  [[nodiscard]] int parameter_count() const;

  // Binds the values to the parameters 1, 2, ... in order; the first failure ends the binding.
  template <class... V> DbStatus bind_all(const V&... values) {
    int index = 0;
    DbStatus status;
    (void)((status = bind(++index, values), status.has_value()) && ...);
    return status;
  }

  // True with a row to read, false when the statement has run to its end.
  DbResult<bool> step();
  // Steps to the end, passing over any rows.
  DbStatus run();

  // Steps through every row, handing the statement standing on it to `on_row`, which answers a
  // DbStatus; the first failure ends the walk.
  template <class OnRow> DbStatus for_each_row(OnRow&& on_row) {
    for (;;) {
      auto row = step();
      if (!row)
        return db_fail(std::move(row.error()));
      if (!*row)
        return {};
      if (DbStatus taken = on_row(static_cast<const Statement&>(*this)); !taken)
        return taken;
    }
  }

  // Column readers for the current row. A column of another storage class than asked for is an
  // error naming its index and name.
  DbResult<std::string> text(int column) const;
  DbResult<std::int64_t> integer(int column) const;

private:
  friend class Database;
  Statement(sqlite3* db, sqlite3_stmt* statement) : db_(db), statement_(statement) {}
  DbError error() const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* statement_ = nullptr;
};

class Database {
public:
  Database() = default;
  Database(Database&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  // Opens with the given SQLITE_OPEN_* flags.
  static DbResult<Database> open(const std::filesystem::path& path, int flags);

  [[nodiscard]] bool is_open() const { return db_ != nullptr; }

  // One statement; text after it (other than white space and comments) is refused.
  DbResult<Statement> prepare(std::string_view sql);

  // Prepares one statement, binds the values in order and runs it to its end.
  template <class... V> DbStatus execute(std::string_view sql, const V&... values) {
    auto statement = prepare(sql);
    if (!statement)
      return db_fail(std::move(statement.error()));
    if (auto bound = statement->bind_all(values...); !bound)
      return bound;
    return statement->run();
  }

  // Prepares one statement, binds the values in order and steps to its first row, on which the
  // returned statement stands; nothing when there is no row.
  template <class... V>
  DbResult<std::optional<Statement>> query_first_row(std::string_view sql, const V&... values) {
    auto statement = prepare(sql);
    if (!statement)
      return db_fail(std::move(statement.error()));
    if (auto bound = statement->bind_all(values...); !bound)
      return db_fail(std::move(bound.error()));
    auto row = statement->step();
    if (!row)
      return db_fail(std::move(row.error()));
    if (!*row)
      return std::optional<Statement>();
    return std::optional<Statement>(std::move(*statement));
  }

  // The same, where no row fails with kNoRows.
  template <class... V> DbResult<Statement> query_row(std::string_view sql, const V&... values) {
    auto first = query_first_row(sql, values...);
    if (!first)
      return db_fail(std::move(first.error()));
    if (!*first)
      return db_fail(DbError{0, std::string(kNoRows)});
    return std::move(**first);
  }

  // Column 0 of the first row as text; nothing when there is no row.
  template <class... V>
  DbResult<std::optional<std::string>> query_optional_text(std::string_view sql,
                                                           const V&... values) {
    auto first = query_first_row(sql, values...);
    if (!first)
      return db_fail(std::move(first.error()));
    if (!*first)
      return std::optional<std::string>();
    auto text = (*first)->text(0);
    if (!text)
      return db_fail(std::move(text.error()));
    return std::optional<std::string>(std::move(*text));
  }

  // Runs a fixed text of several statements, each prepared and run in turn, none with values.
  // The first failure ends the batch; what ran before it stays in effect.
  DbStatus execute_batch(std::string_view sql);

  DbStatus set_busy_timeout(std::chrono::milliseconds timeout);

  // True while a transaction (or a savepoint) is open on the connection.
  [[nodiscard]] bool in_transaction() const;

  // The connection's most recent error.
  [[nodiscard]] DbError last_error() const;

  // The longest LIKE pattern, in bytes, that the connection's LIKE takes; a longer one fails it.
  [[nodiscard]] std::size_t like_pattern_limit() const;

  sqlite3* handle() const { return db_; }

private:
  explicit Database(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

// Copies the main database of `source` into the main database of `target` with the online
// backup, `pages_per_step` pages at a time, pausing after every step that left pages to copy
// (also when a step found either side busy or locked).
DbStatus backup_database(Database& source, Database& target, int pages_per_step,
                         std::chrono::milliseconds pause);

} // namespace kavro::assets::sqlite

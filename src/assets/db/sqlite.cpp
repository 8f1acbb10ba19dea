/*
 * Turns SQLite's C calls into objects that own their handles and results that carry a DbError. A
 * Database prepares SQL text into a Statement, which is bound, stepped and read column by column,
 * then finalized by its destructor. Failing result codes become errors through one helper that
 * asks the connection for its latest message, so a Statement keeps the connection pointer beside
 * its own handle. Values must be bound before the first step, and columns read only while a step
 * has returned true.
 */
#include "assets/db/sqlite.hpp"

#include <climits>
#include <limits>
#include <sqlite3.h>
#include <thread>

namespace kavro::assets::sqlite {
namespace {

// The connection remembers only its latest error, so this must run before another call on it;
// without a connection the generic text for the code is used.
DbError error_of(sqlite3* db, int code) {
  const char* message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  return DbError{code, message != nullptr ? message : sqlite3_errstr(code)};
}

DbStatus checked(sqlite3* db, int code) {
  if (code == SQLITE_OK)
    return {};
  return db_fail(error_of(db, code));
}

std::string_view storage_class_name(int type) {
  switch (type) {
  case SQLITE_INTEGER:
    return "Integer";
  case SQLITE_FLOAT:
    return "Real";
  case SQLITE_TEXT:
    return "Text";
  case SQLITE_BLOB:
    return "Blob";
  default:
    return "Null";
  }
}

// Columns count from 0: text(1) on an integer column called size gives "Invalid column type
// Integer at index: 1, name: size".
DbError column_mismatch(sqlite3_stmt* statement, int column, int type) {
  const char* name = sqlite3_column_name(statement, column);
  return DbError{SQLITE_MISMATCH, "Invalid column type " + std::string(storage_class_name(type)) +
                                      " at index: " + std::to_string(column) +
                                      ", name: " + (name != nullptr ? name : "")};
}

bool only_blank(std::string_view rest) {
  return rest.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

} // namespace

// The source is left with null handles, so its destructor finalizes nothing.
Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), statement_(std::exchange(other.statement_, nullptr)) {
}

Statement& Statement::operator=(Statement&& other) noexcept {
  // Without this test a self-assignment would finalize the handle and then keep it.
  if (this != &other) {
    sqlite3_finalize(statement_);
    db_ = std::exchange(other.db_, nullptr);
    statement_ = std::exchange(other.statement_, nullptr);
  }
  return *this;
}

Statement::~Statement() {
  sqlite3_finalize(statement_);
}

DbError Statement::error() const {
  return error_of(db_, sqlite3_errcode(db_));
}

DbStatus Statement::bind(int index, std::string_view text) {
  // SQLite takes the length as an int, and a negative one would make it search for a NUL instead.
  if (text.size() > static_cast<std::size_t>(INT_MAX))
    return db_fail(DbError{SQLITE_TOOBIG, sqlite3_errstr(SQLITE_TOOBIG)});
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the view may point into a
  // temporary. A view whose data pointer is null binds NULL.
  return checked(db_, sqlite3_bind_text(statement_, index, text.data(),
                                        static_cast<int>(text.size()), SQLITE_TRANSIENT));
}

DbStatus Statement::bind(int index, std::int64_t value) {
  return checked(db_, sqlite3_bind_int64(statement_, index, value));
}

// SQLite stores signed 64-bit integers; a larger size is kept with its bits (it reads back the
// same through the same conversion), which no real file reaches.
DbStatus Statement::bind(int index, std::uint64_t value) {
  // For example, 2^64 - 1 is stored as -1, which SQL orders below 0.
  return bind(index, static_cast<std::int64_t>(value));
}

DbStatus Statement::bind(int index, double value) {
  return checked(db_, sqlite3_bind_double(statement_, index, value));
}

int Statement::parameter_count() const {
  return sqlite3_bind_parameter_count(statement_);
}

DbStatus Statement::bind(int index, Null) {
  return checked(db_, sqlite3_bind_null(statement_, index));
}

DbStatus Statement::bind_pointer(int index, const void* pointer, const char* type) {
  // The null destructor leaves ownership of the pointee with the caller.
  return checked(
      db_, sqlite3_bind_pointer(statement_, index, const_cast<void*>(pointer), type, nullptr));
}

DbStatus Statement::bind(int index, const std::optional<std::string>& text) {
  // An empty optional becomes NULL, while a present but empty string stays a text of length zero.
  if (!text)
    return bind(index, Null{});
  return bind(index, std::string_view(*text));
}

DbResult<bool> Statement::step() {
  const int code = sqlite3_step(statement_);
  if (code == SQLITE_ROW)
    return true;
  if (code == SQLITE_DONE)
    return false;
  return db_fail(error_of(db_, code));
}

DbStatus Statement::run() {
  return for_each_row([](const Statement&) { return DbStatus(); });
}

DbResult<std::string> Statement::text(int column) const {
  // The type is tested before reading because SQLite would otherwise convert silently, turning the
  // integer 5 into "5".
  const int type = sqlite3_column_type(statement_, column);
  if (type != SQLITE_TEXT)
    return db_fail(column_mismatch(statement_, column, type));
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
  // The byte count is asked for after the text, whose form it measures, and it keeps any NUL
  // inside the value.
  const int length = sqlite3_column_bytes(statement_, column);
  return std::string(bytes != nullptr ? bytes : "", static_cast<std::size_t>(length));
}

DbResult<std::int64_t> Statement::integer(int column) const {
  const int type = sqlite3_column_type(statement_, column);
  if (type != SQLITE_INTEGER)
    return db_fail(column_mismatch(statement_, column, type));
  return static_cast<std::int64_t>(sqlite3_column_int64(statement_, column));
}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

// With statements still alive, sqlite3_close_v2 puts off the release until the last is finalized,
// so either may be destroyed first.
Database::~Database() {
  sqlite3_close_v2(db_);
}

DbResult<Database> Database::open(const std::filesystem::path& path, int flags) {
  sqlite3* db = nullptr;
  const int code = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  // A failed open can still yield a handle; owning it before the test closes it on the error path,
  // after its message has been copied.
  Database opened(db);
  if (code != SQLITE_OK)
    return db_fail(error_of(db, code));
  // Extended codes name the exact constraint or I/O fault in errors.
  sqlite3_extended_result_codes(db, 1);
  return opened;
}

DbResult<Statement> Database::prepare(std::string_view sql) {
  if (sql.size() > static_cast<std::size_t>(INT_MAX))
    return db_fail(DbError{SQLITE_TOOBIG, sqlite3_errstr(SQLITE_TOOBIG)});
  sqlite3_stmt* statement = nullptr;
  const char* tail = nullptr;
  const int code =
      sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &statement, &tail);
  Statement prepared(db_, statement);
  if (code != SQLITE_OK)
    return db_fail(error_of(db_, code));
  if (statement == nullptr)
    return db_fail(DbError{SQLITE_MISUSE, "no statement in the text"});
  // For "SELECT 1; SELECT 2" the tail starts at byte 9, and the remaining " SELECT 2" is refused.
  const std::size_t used = static_cast<std::size_t>(tail - sql.data());
  if (!only_blank(sql.substr(used)))
    return db_fail(DbError{SQLITE_MISUSE, "Multiple statements provided"});
  return prepared;
}

// Each statement is prepared only after the one before it has run, so a later one can use a table
// created earlier in the text.
DbStatus Database::execute_batch(std::string_view sql) {
  while (!sql.empty()) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    const int code = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &raw, &tail);
    Statement statement(db_, raw);
    if (code != SQLITE_OK)
      return db_fail(error_of(db_, code));
    sql.remove_prefix(static_cast<std::size_t>(tail - sql.data()));
    if (raw == nullptr)
      break; // only white space or comments were left
    if (auto ran = statement.run(); !ran)
      return ran;
  }
  return {};
}

DbStatus Database::set_busy_timeout(std::chrono::milliseconds timeout) {
  // The count may exceed an int: 3000000000 ms becomes 2147483647.
  const auto limited = std::min<std::chrono::milliseconds::rep>(timeout.count(), INT_MAX);
  return checked(db_, sqlite3_busy_timeout(db_, static_cast<int>(limited)));
}

bool Database::in_transaction() const {
  // Autocommit is off from BEGIN until the commit or rollback.
  return db_ != nullptr && sqlite3_get_autocommit(db_) == 0;
}

DbError Database::last_error() const {
  return error_of(db_, sqlite3_errcode(db_));
}

std::size_t Database::like_pattern_limit() const {
  // A new limit of -1 changes nothing and returns the current one.
  return static_cast<std::size_t>(sqlite3_limit(db_, SQLITE_LIMIT_LIKE_PATTERN_LENGTH, -1));
}

// With 250 pages and 100 per step, two steps pause after copying and the third ends the loop. Busy
// or locked steps are retried without a bound on their number.
DbStatus backup_database(Database& source, Database& target, int pages_per_step,
                         std::chrono::milliseconds pause) {
  sqlite3_backup* backup = sqlite3_backup_init(target.handle(), "main", source.handle(), "main");
  if (backup == nullptr)
    return db_fail(target.last_error());
  for (;;) {
    const int code = sqlite3_backup_step(backup, pages_per_step);
    if (code == SQLITE_DONE)
      break;
    if (code != SQLITE_OK && code != SQLITE_BUSY && code != SQLITE_LOCKED) {
      // The backup handle must be finished on this path too, or it would leak.
      sqlite3_backup_finish(backup);
      return db_fail(DbError{code, sqlite3_errstr(code)});
    }
    std::this_thread::sleep_for(pause);
  }
  return checked(target.handle(), sqlite3_backup_finish(backup));
}

} // namespace kavro::assets::sqlite

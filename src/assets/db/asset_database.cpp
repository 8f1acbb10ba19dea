#include "assets/db/asset_database.hpp"

#include "assets/db/database_location.hpp"
#include "assets/db/detail/record_text_filter.hpp"
#include "assets/db/recovery.hpp"
#include "assets/db/row_set_filter.hpp"
#include "assets/db/text_index.hpp"
#include "core/fs/is_link.hpp"
#include "shell/path_components.hpp"

#include <array>
#include <sqlite3.h>
#include <sys/stat.h>

namespace kavro::assets {
namespace {

namespace stdfs = std::filesystem;

// Read-write, created when missing, URI names allowed, without SQLite's own mutex: the
// connection is only ever used under the lock of its slot. The file is read with read calls and
// never memory-mapped: a mapped page that the file no longer holds (a disk gone, the file cut
// short by another program) ends the whole process with SIGBUS, where a read fails the one
// statement with an I/O or corruption error.
constexpr int kOpenFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
constexpr std::chrono::milliseconds kBusyTimeout{5000};
// Unmapped, every page that the connection's cache lacks costs a read call, and a search reads the
// records of all its matches, which lie all over the table: the pages the library's work reads
// stay in the cache, up to 256 MiB (a cache only grows by the pages it is given).
constexpr std::string_view kPageCache = "PRAGMA cache_size=-262144";
constexpr int kBackupPagesPerStep = 64;
constexpr std::chrono::milliseconds kBackupPause{5};

constexpr std::array<std::string_view, 4> kDatabaseFiles = {"assets.db", "assets.db.backup",
                                                            "assets.db-wal", "assets.db-shm"};

bool attributes_readable(const stdfs::path& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0;
}

// The file as it was found, copied before the schema and the recovery change anything.
Status refresh_backup(sqlite::Database& db, const stdfs::path& folder) {
  auto backup = sqlite::Database::open(folder / kBackupFileName, kOpenFlags);
  if (!backup)
    return fail(asset_db_error(backup.error()));
  if (auto copied = sqlite::backup_database(db, *backup, kBackupPagesPerStep, kBackupPause);
      !copied)
    return fail(asset_db_error(copied.error()));
  return {};
}

void write_init_report(const shell::RuntimeRootSlot& root_slot, const stdfs::path& database) {
  auto root = root_slot.root();
  if (!root)
    return;
  json::Value report = json::Value::object();
  report["databaseDirectoryAutoCreated"] = true;
  report["databaseInitResult"] = "OPEN";
  report["databaseSchemaVersion"] = 1;
  report["journalMode"] = "WAL";
  report["resolvedAppDataRoot"] = shell::path_text(*root);
  report["resolvedDatabasePath"] = shell::path_text(database);
  write_database_report(*root, kDatabaseInitReport, report);
}

} // namespace

Result<sqlite::Database> open_asset_database(const AssetDbOptions& options) {
  auto folder = resolve_asset_database_path(*options.root_slot);
  if (!folder)
    return std::unexpected(folder.error());
  const stdfs::path database = *folder / kDatabaseFileName;
  for (std::string_view name : kDatabaseFiles) {
    if (fs::is_link(*folder / name))
      return fail(kDatabaseFileIsLink);
  }
  const bool existed = attributes_readable(database);

  auto db = sqlite::Database::open(database, kOpenFlags);
  if (!db)
    return fail(asset_db_error(db.error()));
  if (auto timeout = db->set_busy_timeout(kBusyTimeout); !timeout)
    return fail(asset_db_error(timeout.error()));
  if (auto filter = sqlite::register_record_text_filter(*db); !filter)
    return fail(asset_db_error(filter.error()));
  if (auto rows = sqlite::register_row_set_filter(*db); !rows)
    return fail(asset_db_error(rows.error()));
  auto integrity = query_quick_check(*db);
  if (!integrity)
    return fail(asset_db_error(integrity.error()));
  // Restoring from the backup is the operator's decision: nothing is changed, moved or restored.
  if (*integrity != "ok")
    return fail(kIntegrityCheckFailed);
  auto version = query_user_version(*db);
  if (!version)
    return fail(asset_db_error(version.error()));
  if (*version > 1)
    return fail(kDatabaseNewer);
  if (existed) {
    if (auto backed_up = refresh_backup(*db, *folder); !backed_up)
      return std::unexpected(backed_up.error());
  }
  if (auto schema = apply_asset_schema(*db); !schema)
    return std::unexpected(schema.error());
  if (auto indexed = ensure_text_index(*db); !indexed)
    return std::unexpected(indexed.error());
  write_init_report(*options.root_slot, database);
  if (auto recovered = recover_interrupted_work(*db, options); !recovered)
    return std::unexpected(recovered.error());
  // Only now: the checks and the backup read the whole file once, and would fill it.
  if (auto cache = db->execute_batch(kPageCache); !cache)
    return fail(asset_db_error(cache.error()));
  return std::move(*db);
}

void AssetDbConnection::end_open_transaction(sqlite::Database& db) const {
  if (!db.in_transaction())
    return;
  auto rolled_back = db.execute("ROLLBACK");
  if (options_.log) {
    options_.log(rolled_back ? "asset database: an operation left a transaction open; rolled back"
                             : "asset database: an operation left a transaction open; rollback "
                               "failed: " +
                                   rolled_back.error().message);
  }
}

} // namespace kavro::assets

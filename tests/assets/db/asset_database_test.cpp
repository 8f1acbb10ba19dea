/*
 * Opens the library's SQLite database in a temporary root and checks what an opening does: schema,
 * reports, backup, refusal of damaged, newer or linked files, and recovery of unfinished work. A
 * connection opens at its first with_db call, so tests prepare the folder, trigger the opening,
 * usually with read_number, then inspect the files or read them through a raw connection. A
 * further connection object plays a later opening of the same files. Callbacks gather scheduled
 * ids and log lines under one mutex. Smaller tests cover path, mount and error text functions, and
 * the last cuts an open file short in a child process.
 */
#include "assets/db/asset_database.hpp"
#include "assets/db/database_location.hpp"
#include "assets/db/recovery.hpp"
#include "assets/detail/asset_query.hpp"
#include "core/json/reader.hpp"
#include "tests/assets/support/library_fixture.hpp"
#include "tests/support/temp_folder.hpp"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <iostream>
#include <mutex>
#include <sqlite3.h>
#include <stdexcept>
#include <thread>
#include <vector>

namespace kavro::assets {
namespace {

namespace stdfs = std::filesystem;
using kavro::testing::read_file;
using kavro::testing::write_file;

// CREATE lets a test lay down a database file before the library has made one.
constexpr int kTestOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;

class AssetDatabaseTest : public ::testing::Test {
protected:
  // Only the root is made here, not the library folder: a first opening has to create that itself,
  // and tests that need files in place beforehand create it on their own. The slot must hold the
  // root before a connection is used.
  void SetUp() override {
    root = temp / "root";
    folder = root / "asset-publish";
    stdfs::create_directories(root);
    ASSERT_TRUE(root_slot.set(root));
  }

  // Nothing is opened yet; that happens in the first with_db call, and a failure shows up there.
  // The callbacks hold this and a pointer to root_slot, so the connection must not outlive the
  // fixture. They lock because a test may call with_db from several threads.
  std::unique_ptr<AssetDbConnection> connection() {
    AssetDbOptions options;
    options.root_slot = &root_slot;
    options.schedule_metadata = [this](const std::string& id) {
      std::lock_guard lock(mutex);
      scheduled.push_back(id);
    };
    options.log = [this](std::string_view line) {
      std::lock_guard lock(mutex);
      logged.emplace_back(line);
    };
    return std::make_unique<AssetDbConnection>(std::move(options));
  }

  // A connection of the test's own to a file, outside the library.
  static sqlite::Database raw(const stdfs::path& path) {
    auto db = sqlite::Database::open(path, kTestOpenFlags);
    EXPECT_TRUE(db) << (db ? "" : db.error().message);
    return std::move(*db);
  }

  // ASSERT_TRUE returns from this helper only, so after a failed statement the calling test is
  // marked as failed but carries on.
  static void run(sqlite::Database& db, std::string_view sql) {
    auto ran = db.execute_batch(sql);
    ASSERT_TRUE(ran) << ran.error().message << " in " << sql;
  }

  static Result<std::int64_t> number(sqlite::Database& db, std::string_view sql) {
    return testing::read_integer(db, sql);
  }

  // Opens (through `db`) and answers a number read on the library's connection.
  static Result<std::int64_t> read_number(AssetDbConnection& db, std::string sql) {
    return db.with_db([&](sqlite::Database& connection) { return number(connection, sql); });
  }

  stdfs::path database() const { return folder / "assets.db"; }
  stdfs::path backup() const { return folder / "assets.db.backup"; }

  kavro::testing::TempFolder temp;
  stdfs::path root;
  stdfs::path folder;
  shell::RuntimeRootSlot root_slot;
  // Guards scheduled and logged while callbacks may run. Tests read the two lists without it once
  // the calls, and any threads that made them, are done.
  std::mutex mutex;
  std::vector<std::string> scheduled;
  std::vector<std::string> logged;
};

TEST_F(AssetDatabaseTest, a_fresh_open_creates_the_schema_and_the_reports_but_no_backup) {
  auto db = connection();
  auto tables = read_number(
      *db, "SELECT count(*) FROM sqlite_master WHERE type='table' AND name IN ('assets',"
           "'asset_fingerprints','tags','collections','collection_assets','asset_relations',"
           "'device_group_cache','campaigns','publish_tasks','transfer_tasks',"
           "'asset_transfer_relations')");
  ASSERT_TRUE(tables) << tables.error().message;
  EXPECT_EQ(*tables, 11);
  // Beside the schema's tables, only the free-text index and the tables it keeps itself.
  EXPECT_EQ(read_number(*db, "SELECT count(*) FROM sqlite_master WHERE type='table' AND name NOT "
                             "LIKE 'asset\\_text\\_search%' ESCAPE '\\'"),
            11);
  EXPECT_EQ(read_number(*db, "SELECT count(*) FROM sqlite_master WHERE type='index' AND name IN "
                             "('assets_hash','assets_kind','assets_path','assets_created',"
                             "'assets_source','asset_display_name','asset_size_order',"
                             "'asset_duration_order','quick_fingerprint_lookup',"
                             "'publish_campaign','transfer_pair')"),
            11);
  // The indexes SQLite makes for PRIMARY KEY and UNIQUE have a NULL sql column, so this counts
  // just those created by a statement. Together with the count by name above, it shows that there
  // is no twelfth.
  EXPECT_EQ(read_number(*db, "SELECT count(*) FROM sqlite_master WHERE type='index' AND sql IS "
                             "NOT NULL"),
            11);
  EXPECT_EQ(read_number(*db, "PRAGMA user_version"), 1);
  // Foreign key enforcement belongs to a connection, not to the file, so it has to be read on the
  // library's own connection; a raw one would tell nothing about it.
  EXPECT_EQ(read_number(*db, "PRAGMA foreign_keys"), 1);
  auto journal = db->with_db([](sqlite::Database& connection) -> Result<std::string> {
    return connection.query_row("PRAGMA journal_mode")->text(0).value_or("");
  });
  EXPECT_EQ(journal, "wal");
  // There was no file to copy before this opening, so a backup could only hold an empty database.
  EXPECT_FALSE(stdfs::exists(backup()));

  // The reports give some paths as they were configured and others with links resolved. The two
  // differ where the temporary folder is itself reached through a link, so both forms are needed
  // in the expected text.
  const std::string canonical = stdfs::canonical(root).string();
  EXPECT_EQ(read_file(root / "logs/asset-database-init.json"),
            R"({"databaseDirectoryAutoCreated":true,"databaseInitResult":"OPEN",)"
            R"("databaseSchemaVersion":1,"journalMode":"WAL","resolvedAppDataRoot":")" +
                root.string() + R"(","resolvedDatabasePath":")" + canonical +
                R"(/asset-publish/assets.db"})");
  EXPECT_EQ(read_file(root / "logs/asset-database-path.json"),
            R"({"canonicalAppDataRoot":")" + canonical + R"(","canonicalAssetRoot":")" + canonical +
                R"(/asset-publish","namespaceMatches":true,"requestedAssetRoot":")" +
                root.string() + R"(/asset-publish","resolvedAppDataRoot":")" + root.string() +
                R"(","resolvedDatabasePath":")" + canonical + R"(/asset-publish/assets.db"})");
  EXPECT_TRUE(scheduled.empty());
}

TEST_F(AssetDatabaseTest, every_order_of_the_asset_query_is_served_by_an_index) {
  auto db = connection();
  // The orders as the query writes them, with its id tie-break: an index yields the rows in the
  // order's key, at most the ties of a key are sorted again.
  for (const std::string order :
       {"created DESC", "created ASC", "json_extract(data,'$.name') COLLATE NOCASE ASC",
        "size DESC", "json_extract(data,'$.duration') DESC"}) {
    SCOPED_TRACE(order);
    auto plan = db->with_db([&](sqlite::Database& connection) -> Result<std::string> {
      auto statement = connection.prepare("EXPLAIN QUERY PLAN SELECT rowid FROM assets ORDER BY " +
                                          order + ",id LIMIT 50");
      if (!statement)
        return fail(statement.error().message);
      std::string steps;
      auto listed = statement->for_each_row([&](const sqlite::Statement& row) -> sqlite::DbStatus {
        // Column 3 of EXPLAIN QUERY PLAN is the readable detail of a step; the columns before it
        // are numbers.
        steps += row.text(3).value_or("") + "\n";
        return {};
      });
      if (!listed)
        return fail(listed.error().message);
      return steps;
    });
    ASSERT_TRUE(plan) << plan.error().message;
    // SQLite writes this text when it sorts the whole result. Sorting ties alone reads "FOR LAST
    // TERM OF ORDER BY" and so passes, as the id tie-break may need it.
    EXPECT_EQ(plan->find("TEMP B-TREE FOR ORDER BY"), std::string::npos) << *plan;
  }
}

TEST_F(AssetDatabaseTest, every_later_open_of_the_process_refreshes_the_backup) {
  auto insert_campaign = [](AssetDbConnection& db, std::string id) {
    return db.with_db([&](sqlite::Database& connection) -> Status {
      if (auto done = connection.execute("INSERT INTO campaigns VALUES(?,'{}')", id); !done)
        return fail(done.error().message);
      return {};
    });
  };
  // The connection is a temporary and is closed at the end of the statement, so the next one opens
  // a file that already holds c1.
  ASSERT_TRUE(insert_campaign(*connection(), "c1"));
  EXPECT_FALSE(stdfs::exists(backup()));
  auto second = connection();
  ASSERT_TRUE(insert_campaign(*second, "c2"));
  {
    // The backup is taken during the opening, before c2 is written, so it holds c1 alone. The
    // block closes this handle before the third opening renews the backup.
    auto copy = raw(backup());
    EXPECT_EQ(number(copy, "SELECT count(*) FROM campaigns"), 1) << "the file as it was found";
  }
  ASSERT_TRUE(insert_campaign(*connection(), "c3"));
  auto copy = raw(backup());
  // The third opening found c1 and c2 in the file, and c3 came after the copy, which leaves two.
  EXPECT_EQ(number(copy, "SELECT count(*) FROM campaigns"), 2);
}

// A database whose b-tree page points outside itself: it opens, but fails the quick check.
void write_damaged_database(const stdfs::path& path) {
  {
    auto db = sqlite::Database::open(path, kTestOpenFlags);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->execute_batch("CREATE TABLE t(a TEXT); BEGIN;"));
    // About 2000 times 104 bytes is over 200 kB, some fifty pages of 4096 bytes, so the page
    // damaged below surely exists and belongs to this table. One transaction around the inserts
    // spares a disk sync for each row.
    for (int i = 0; i < 2000; ++i)
      ASSERT_TRUE(
          db->execute("INSERT INTO t VALUES(?)", std::string(100, 'x') + std::to_string(i)));
    ASSERT_TRUE(db->execute("COMMIT"));
  }
  // Read after the block has closed the database, so the file is complete and no open connection
  // still holds its old pages.
  std::string bytes = read_file(path);
  constexpr std::size_t kPage = 4096;
  // Byte 16384, the start of the fifth page. The first page is left alone because it carries the
  // file header and the schema, without which the file would not open at all.
  const std::size_t page = 4 * kPage;
  ASSERT_GT(bytes.size(), page + kPage);
  // The first byte of a b-tree page gives its type: 0x0d and 0x0a are leaves with an 8-byte
  // header, while interior pages have 12 bytes. The cell pointers start right after the header.
  const std::size_t header = bytes[page] == 0x0d || bytes[page] == 0x0a ? 8 : 12;
  // Sets the first cell pointer to 0xffff, that is offset 65535 in a page of 4096 bytes.
  bytes[page + header] = '\xff';
  bytes[page + header + 1] = '\xff';
  write_file(path, bytes);
}

TEST_F(AssetDatabaseTest, a_file_failing_the_quick_check_is_refused_and_left_as_it_is) {
  stdfs::create_directories(folder);
  write_damaged_database(database());
  write_file(backup(), "the operator's last backup");
  const std::string before = read_file(database());
  auto db = connection();
  // The second attempt on the same connection shows that the refusal is repeated and that a failed
  // opening does not leave a usable connection behind.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto opened = read_number(*db, "SELECT 1");
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message, kIntegrityCheckFailed);
  }
  EXPECT_EQ(read_file(database()), before);
  // Copying the damaged file over the backup would destroy the last good state, so the check has
  // to come before the copy.
  EXPECT_EQ(read_file(backup()), "the operator's last backup");
  EXPECT_FALSE(stdfs::exists(root / "logs/asset-database-init.json"));
}

TEST_F(AssetDatabaseTest, a_file_of_a_newer_version_is_refused_and_neither_file_changes) {
  stdfs::create_directories(folder);
  // Both journal modes are tried because a WAL file is marked as such in its header, and merely
  // reading one can create files beside it. The comparison of bytes must hold in either case.
  for (std::string_view journal : {"DELETE", "WAL"}) {
    SCOPED_TRACE(journal);
    stdfs::remove(database());
    stdfs::remove(backup());
    {
      auto db = raw(database());
      run(db, "PRAGMA journal_mode=" + std::string(journal) +
                  "; CREATE TABLE assets(x); PRAGMA user_version=2;");
    }
    // Taken once the raw connection is closed, so that a WAL log is already merged into the file
    // and a later difference can only come from the opening.
    const std::string before = read_file(database());
    auto opened = read_number(*connection(), "SELECT 1");
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message, kDatabaseNewer);
    EXPECT_EQ(read_file(database()), before);
    EXPECT_FALSE(stdfs::exists(backup())) << "no backup of a file that is not opened";

    // The first half shows that no backup is made; this one shows that an existing backup is not
    // overwritten either.
    write_file(backup(), "kept");
    EXPECT_FALSE(read_number(*connection(), "SELECT 1"));
    EXPECT_EQ(read_file(database()), before);
    EXPECT_EQ(read_file(backup()), "kept");
  }
}

TEST_F(AssetDatabaseTest, the_schema_step_refuses_a_newer_version_itself) {
  stdfs::create_directories(folder);
  auto db = raw(database());
  run(db, "PRAGMA user_version=3;");
  // Called directly, without the opening's own version check, which answers the different message
  // kDatabaseNewer. The empty sqlite_master shows that the refusal comes before any table is
  // created.
  auto applied = apply_asset_schema(db);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().message, kSchemaNewer);
  EXPECT_EQ(number(db, "SELECT count(*) FROM sqlite_master"), 0);
}

TEST_F(AssetDatabaseTest, a_file_without_a_version_gets_the_missing_tables_and_version_one) {
  stdfs::create_directories(folder);
  {
    auto db = raw(database());
    // A file whose user_version was never set reads as 0. The schema step must then accept a table
    // that already exists and keep its rows: the row 'kept' is still there after the opening, next
    // to a new, empty assets table.
    run(db, "CREATE TABLE campaigns(id TEXT PRIMARY KEY,data TEXT NOT NULL);"
            "INSERT INTO campaigns VALUES('kept','{}');");
  }
  auto db = connection();
  EXPECT_EQ(read_number(*db, "PRAGMA user_version"), 1);
  EXPECT_EQ(read_number(*db, "SELECT count(*) FROM campaigns"), 1);
  EXPECT_EQ(read_number(*db, "SELECT count(*) FROM assets"), 0);
}

TEST_F(AssetDatabaseTest, refuses_any_database_file_that_is_a_link) {
  for (std::string_view name :
       {"assets.db", "assets.db.backup", "assets.db-wal", "assets.db-shm"}) {
    SCOPED_TRACE(name);
    // Each round starts from an empty folder, so a link from the round before cannot cause the
    // refusal.
    stdfs::remove_all(folder);
    stdfs::create_directories(folder);
    {
      auto db = raw(database());
      run(db, "CREATE TABLE x(a);");
    }
    const stdfs::path target = temp / "elsewhere";
    write_file(target, "not to be touched");
    const stdfs::path link = folder / name;
    // create_symlink fails when the name is taken, which it is in the assets.db round: there the
    // real database is removed and the link takes its place.
    stdfs::remove(link);
    stdfs::create_symlink(target, link);
    const std::string before = read_file(database());
    auto opened = read_number(*connection(), "SELECT 1");
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message, kDatabaseFileIsLink);
    EXPECT_EQ(read_file(target), "not to be touched");
    // In the assets.db round the path leads through the link to the target, whose content was
    // compared just above.
    if (name != "assets.db") {
      EXPECT_EQ(read_file(database()), before);
    }
  }
}

TEST_F(AssetDatabaseTest, refuses_a_library_folder_that_is_a_link_before_reporting) {
  stdfs::create_directories(temp / "other");
  stdfs::create_directory_symlink(temp / "other", folder);
  auto opened = read_number(*connection(), "SELECT 1");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message, kAssetFolderIsLink);
  EXPECT_FALSE(stdfs::exists(root / "logs/asset-database-path.json"));
  // Reports and database would land in the linked folder if the check came after the first write.
  EXPECT_TRUE(stdfs::is_empty(temp / "other"));
}

TEST(AssetDatabaseLocation, needs_the_runtime_root) {
  shell::RuntimeRootSlot unset;
  AssetDbConnection db(AssetDbOptions{&unset, {}, {}});
  auto opened = db.with_db([](sqlite::Database&) -> Status { return {}; });
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message, "本地配置目录尚未就绪");
}

TEST(AssetDatabaseLocation, the_namespace_compares_components) {
  EXPECT_TRUE(asset_root_in_namespace("/data/Kavro/asset-publish", "/data/Kavro"));
  // Doubled and trailing slashes do not change the components, so the paths still agree. The
  // refusals below differ in letter case, in the parent folder, and in having one level too many,
  // since the library must lie directly under the root.
  EXPECT_TRUE(asset_root_in_namespace("/data//Kavro/asset-publish/", "/data/Kavro/"));
  EXPECT_FALSE(asset_root_in_namespace("/data/Kavro/Asset-Publish", "/data/Kavro"));
  EXPECT_FALSE(asset_root_in_namespace("/other/asset-publish", "/data/Kavro"));
  EXPECT_FALSE(asset_root_in_namespace("/data/Kavro/x/asset-publish", "/data/Kavro"));
}

TEST(AssetDatabaseLocation, network_mounts_are_told_by_the_longest_mount_point) {
  // Lines in the form of Linux's mountinfo: the fifth field is the mount point and the file system
  // type follows the lone dash. A space in a mount point is written as \040 and must be decoded
  // before comparing, as the "my share" case needs.
  const std::string table =
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "40 22 0:50 / /home/op/nas rw,relatime shared:2 - nfs4 server:/export rw\n"
      "41 22 0:51 / /home/op/my\\040share rw - cifs //srv/share rw\n"
      "42 40 0:52 / /home/op/nas/local rw - ext4 /dev/sdb1 rw\n"
      "43 22 0:53 / /mnt/ssh rw - fuse.sshfs op@host: rw\n";
  EXPECT_FALSE(is_on_network_mount("/home/op/.local/share/Kavro", table));
  EXPECT_TRUE(is_on_network_mount("/home/op/nas/Kavro", table));
  EXPECT_TRUE(is_on_network_mount("/home/op/my share/Kavro", table));
  // Both /home/op/nas (nfs4) and /home/op/nas/local (ext4) contain this path; the longer one
  // decides, so it is local.
  EXPECT_FALSE(is_on_network_mount("/home/op/nas/local/Kavro", table));
  EXPECT_TRUE(is_on_network_mount("/mnt/ssh", table));
  // A plain prefix test would take /home/op/nas for its mount point. Compared by whole components,
  // just the root mount fits, which is ext4.
  EXPECT_FALSE(is_on_network_mount("/home/op/nasty", table));
}

// Publish and transfer tasks as another program version could have left them.
void seed_tasks(sqlite::Database& db) {
  // The rows cover the cases recovery has to tell apart: open tasks in both tables, a finished
  // one, documents whose keys are out of order, also in a nested object, and one whose document is
  // the JSON value null.
  auto ran = db.execute_batch(
      "INSERT INTO campaigns VALUES('c','{}');"
      "INSERT INTO publish_tasks VALUES('p1','c','TRANSFERRING','{\"z\":1,\"status\":"
      "\"TRANSFERRING\",\"a\":{\"y\":2,\"b\":3}}');"
      "INSERT INTO publish_tasks VALUES('p2','c','DONE','{\"status\":\"DONE\",\"z\":1}');"
      "INSERT INTO transfer_tasks VALUES('t1','a','d','WAITING','{\"status\":\"WAITING\","
      "\"progress\":0.5}');"
      "INSERT INTO transfer_tasks VALUES('t2','a','d','TRANSFERRING','null');");
  ASSERT_TRUE(ran) << ran.error().message;
}

// A task keeps its status twice, in the column and inside the JSON document, so a recovery has to
// change both.
struct TaskRow {
  std::string status;
  std::string data;
};

TaskRow task_row(sqlite::Database& db, std::string_view table, std::string_view id) {
  // A table name cannot be a bound parameter, so it is joined into the text, while the id is
  // bound.
  auto row = db.query_row("SELECT status,data FROM " + std::string(table) + " WHERE id=?", id);
  EXPECT_TRUE(row);
  return row ? TaskRow{*row->text(0), *row->text(1)} : TaskRow{};
}

TEST_F(AssetDatabaseTest, interrupted_transfers_and_publish_tasks_come_back_interrupted) {
  // The rows are written after this connection has opened, so its own recovery step has already
  // passed and leaves them alone.
  ASSERT_TRUE(connection()->with_db([](sqlite::Database& db) -> Status {
    seed_tasks(db);
    return {};
  }));
  auto db = raw(database());
  EXPECT_EQ(task_row(db, "transfer_tasks", "t1").status, "WAITING") << "only an opening recovers";

  ASSERT_TRUE(read_number(*connection(), "SELECT 1"));
  const TaskRow t1 = task_row(db, "transfer_tasks", "t1");
  EXPECT_EQ(t1.status, "INTERRUPTED");
  // The rewritten document keeps its other members and comes out with sorted keys: progress now
  // stands before status.
  EXPECT_EQ(t1.data, R"({"progress":0.5,"status":"INTERRUPTED"})");
  const TaskRow t2 = task_row(db, "transfer_tasks", "t2");
  EXPECT_EQ(t2.status, "INTERRUPTED");
  // A null document has no members to keep and becomes an object holding the status alone.
  EXPECT_EQ(t2.data, R"({"status":"INTERRUPTED"})");
  const TaskRow p1 = task_row(db, "publish_tasks", "p1");
  EXPECT_EQ(p1.status, "INTERRUPTED");
  // Sorting reaches into nested objects as well: y and b inside a have changed places.
  EXPECT_EQ(p1.data, R"({"a":{"b":3,"y":2},"status":"INTERRUPTED","z":1})");
  const TaskRow p2 = task_row(db, "publish_tasks", "p2");
  EXPECT_EQ(p2.status, "DONE");
  EXPECT_EQ(p2.data, R"({"status":"DONE","z":1})");
}

TEST_F(AssetDatabaseTest, an_unreadable_open_task_blocks_every_opening_until_repaired) {
  ASSERT_TRUE(connection()->with_db([](sqlite::Database& db) -> Status {
    if (!db.execute_batch("INSERT INTO transfer_tasks VALUES('ok','a','d','WAITING','{}');"
                          "INSERT INTO campaigns VALUES('c','{}');"
                          "INSERT INTO publish_tasks VALUES('bad','c','WAITING','{not json');"))
      return fail("seed");
    return {};
  }));
  auto db = connection();
  // The damaged row is met again by each opening, so a retry on the same connection fails the same
  // way for as long as the row stays as it is.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto opened = read_number(*db, "SELECT 1");
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message, kTaskRecordDamaged);
  }
  auto own = raw(database());
  // The transfer task was updated before the damaged publish task was reached, and that change is
  // not undone. Repeating the recovery is harmless, as an interrupted task is no longer an open
  // one.
  EXPECT_EQ(task_row(own, "transfer_tasks", "ok").status, "INTERRUPTED")
      << "updates before the failure stay";
  // Valid JSON is not enough: an array has no place for a status member. Null is accepted, as the
  // test above shows, and so is the empty object below.
  run(own, "UPDATE publish_tasks SET data='[1]' WHERE id='bad';");
  EXPECT_FALSE(read_number(*db, "SELECT 1")) << "a document that cannot carry a status";
  run(own, "UPDATE publish_tasks SET data='{}' WHERE id='bad';");
  EXPECT_TRUE(read_number(*db, "SELECT 1"));
}

TEST_F(AssetDatabaseTest, assets_left_checking_go_back_to_the_metadata_job_once_per_opening) {
  const std::vector<std::string> ids = {"9a1f3c2e-0000-4000-8000-000000000001",
                                        "9a1f3c2e-0000-4000-8000-000000000002",
                                        "9a1f3c2e-0000-4000-8000-000000000003"};
  ASSERT_TRUE(connection()->with_db([&](sqlite::Database& db) -> Status {
    const char* statuses[] = {"CHECKING", "READY", "CHECKING"};
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const std::string data = R"({"id":")" + ids[i] + R"(","status":")" + statuses[i] + "\"}";
      if (!db.execute("INSERT INTO assets VALUES(?,'/p','h','video','MANUAL_IMPORT','c',1,?)",
                      ids[i], data))
        return fail("seed");
    }
    return {};
  }));
  // The first opening found no assets, and rows added later are not looked at until the next
  // opening.
  EXPECT_TRUE(scheduled.empty());
  auto db = connection();
  std::vector<std::thread> callers;
  std::atomic<int> succeeded{0};
  // The threads race for the first call on one shared connection, so one of them runs the opening
  // while the others have to wait for it and then still get their answer.
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&] {
      if (read_number(*db, "SELECT count(*) FROM assets"))
        ++succeeded;
    });
  }
  for (auto& caller : callers)
    caller.join();
  EXPECT_EQ(succeeded, 4);
  // The two CHECKING assets appear once each and the READY one not at all. A second run of the
  // opening would have put their ids in the list again.
  EXPECT_EQ(scheduled, (std::vector<std::string>{ids[0], ids[2]}))
      << "the open sequence ran once for the concurrent first calls";
}

TEST_F(AssetDatabaseTest, a_fault_escaping_an_operation_breaks_the_slot_for_good) {
  auto db = connection();
  ASSERT_TRUE(read_number(*db, "SELECT 1"));
  // The exception reaches the caller unchanged; with_db does not turn it into an error result.
  EXPECT_THROW(db->with_db([](sqlite::Database&) -> Status { throw std::runtime_error("bug"); }),
               std::runtime_error);
  // Nothing is wrong with the file, yet the connection answers as busy from here on. After an
  // exception it is unknown what state the operation left behind.
  auto later = read_number(*db, "SELECT 1");
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().message, kAssetDbBusy);
}

TEST_F(AssetDatabaseTest, a_transaction_left_open_is_rolled_back_after_its_operation) {
  auto db = connection();
  ASSERT_TRUE(db->with_db([](sqlite::Database& connection) -> Status {
    // The operation reports success but leaves its transaction open. Without the rollback, the
    // next operation's insert would join it and stay uncommitted.
    if (!connection.execute_batch("BEGIN; INSERT INTO campaigns VALUES('half','{}');"))
      return fail("begin");
    return {};
  }));
  EXPECT_EQ(read_number(*db, "SELECT count(*) FROM campaigns"), 0);
  ASSERT_TRUE(db->with_db([](sqlite::Database& connection) -> Status {
    // EXPECT and not ASSERT, because a fatal assertion returns void and would not compile in a
    // lambda that returns Status.
    EXPECT_FALSE(connection.in_transaction());
    if (!connection.execute("INSERT INTO campaigns VALUES('whole','{}')"))
      return fail("insert");
    return {};
  }));
  // A separate connection sees committed rows alone, so the count of 1 proves that 'whole' reached
  // the file and 'half' did not.
  auto own = raw(database());
  EXPECT_EQ(number(own, "SELECT count(*) FROM campaigns"), 1) << "the next write committed alone";
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("rolled back"), std::string::npos) << logged[0];
}

TEST_F(AssetDatabaseTest, a_failed_opening_is_retried_whole_by_the_next_call) {
  stdfs::create_directories(folder);
  {
    auto db = raw(database());
    run(db, "PRAGMA user_version=2;");
  }
  auto db = connection();
  EXPECT_FALSE(read_number(*db, "SELECT 1"));
  {
    auto own = raw(database());
    // Lowering the version from outside makes the file acceptable. The same connection object then
    // has to run all the steps again, including the schema, which adds the assets table, and the
    // backup, since the file existed beforehand.
    run(own, "PRAGMA user_version=1;");
  }
  EXPECT_EQ(read_number(*db, "SELECT count(*) FROM assets"), 0);
  EXPECT_TRUE(stdfs::exists(backup()));
}

TEST(AssetDbError, puts_the_fixed_prefix_before_the_library_description) {
  // The numeric code of the error, here 1, does not appear in the text.
  EXPECT_EQ(asset_db_error(sqlite::DbError{1, "Query returned no rows"}).message,
            "本地素材库操作失败：Query returned no rows");
}

// Cases that run in a process of their own, so that an end by a signal is seen as one.
class AssetDatabaseDeathTest : public AssetDatabaseTest {};

// Another program cuts the library's file short while this one has it open: the next query
// reads pages the file no longer holds. It must answer the library's error text and leave the
// process running; a read through a memory map of the file ends the process with SIGBUS instead.
TEST_F(AssetDatabaseDeathTest,
       a_file_cut_short_while_open_fails_the_next_query_and_the_run_goes_on) {
  // In this style the child starts the test program anew and runs this test from its beginning,
  // SetUp included, instead of going on from a fork that could inherit locks held by other
  // threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Runs in the child and ends it through its exit code: 0 when both checks hold, 1 when one
  // fails, and 2 when the library could not be prepared, so a broken setup is not taken for a
  // result.
  const auto child = [&] {
    // The library as this program left it, filled by another program with more records than
    // the opening reads into memory, all of them checkpointed into the file itself.
    if (!read_number(*connection(), "SELECT 1")) {
      std::cerr << "the library was not made\n";
      std::exit(2);
    }
    {
      auto other = raw(database());
      run(other, "BEGIN");
      // 3000 records with paths of over 2000 characters come to more than 6 MB.
      for (int i = 0; i < 3000; ++i) {
        Asset asset = testing::sample_asset("clip " + std::to_string(i) + ".mp4");
        asset.original_path = "/media/" + std::string(2000, 'p') + std::to_string(i);
        asset.duration = 10;
        testing::insert_asset_row(other, asset);
      }
      run(other, "COMMIT");
      // Moves the pages from the log into the main file and empties the log. Otherwise the rows
      // could still be read from the log after the cut, and the test would show nothing.
      run(other, "PRAGMA wal_checkpoint(TRUNCATE)");
    }
    auto db = connection();
    if (!read_number(*db, "SELECT count(*) FROM assets")) {
      std::cerr << "the library did not open\n";
      std::exit(2);
    }
    // Nothing SQLite would notice: the log is as it was, so the connection keeps reading the file
    // as it knew it.
    stdfs::resize_file(database(), stdfs::file_size(database()) / 4);

    AssetQuery query;
    query.limit = 50;
    // Each record has duration 10, so the filter keeps them all and the query has to go through
    // pages beyond the quarter that is left.
    query.advanced = *json::parse(R"({"minDuration":1})");
    auto after =
        db->with_db([&](sqlite::Database& connection) { return query_assets(connection, query); });
    const bool in_library_words = !after && after.error().message.starts_with(kAssetDbErrorPrefix);
    std::cerr << "after the cut: " << (after ? "an answer" : after.error().message) << "\n";
    // SELECT 1 needs no page of the table, so it succeeds if the failed query has left the
    // connection usable, unlike an escaped exception.
    const bool goes_on = read_number(*db, "SELECT 1").has_value();
    std::exit(in_library_words && goes_on ? 0 : 1);
  };
  // Accepts a normal exit with code 0 alone, so an end by a signal such as SIGBUS fails the test,
  // as do codes 1 and 2.
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace kavro::assets

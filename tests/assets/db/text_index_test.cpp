// The index of names and tags that the free text narrows its candidates with, over real files:
// a library written before the index existed gets it at its first open, and an index that is
// missing or no longer agrees with the names and tags is rebuilt rather than trusted. Every
// answer is checked against the single statement that defines the query, which reads the
// records themselves.

#include "assets/db/asset_database.hpp"
#include "assets/detail/asset_query.hpp"
#include "tests/assets/support/library_fixture.hpp"
#include "tests/assets/support/reference_query.hpp"
#include "tests/support/temp_folder.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <sqlite3.h>
#include <string>
#include <vector>

namespace kavro::assets {
namespace {

namespace stdfs = std::filesystem;
using testing::Answer;

class TextIndexTest : public ::testing::Test {
protected:
  void SetUp() override {
    root = temp / "root";
    stdfs::create_directories(root / "asset-publish");
    ASSERT_TRUE(root_slot.set(root));
  }

  std::unique_ptr<AssetDbConnection> library() {
    return std::make_unique<AssetDbConnection>(AssetDbOptions{&root_slot, {}, {}});
  }

  // A connection of the test's own to the library's file, as another program would hold it.
  sqlite::Database other_program() {
    auto db = sqlite::Database::open(database(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    EXPECT_TRUE(db) << (db ? "" : db.error().message);
    return std::move(*db);
  }

  static void run(sqlite::Database& db, std::string_view sql) {
    auto ran = db.execute_batch(sql);
    ASSERT_TRUE(ran) << ran.error().message << " in " << sql;
  }

  // Assets named from a few words, a third of them tagged.
  void fill(sqlite::Database& db) {
    const std::vector<std::string> words = {"beach", "Sunset", "CAFÉ", "café", "night", "rain"};
    run(db, "BEGIN");
    for (std::size_t i = 0; i < 120; ++i) {
      Asset asset = testing::sample_asset(words[i % words.size()] + " " +
                                          words[(i / words.size()) % words.size()] + " " +
                                          std::to_string(i) + ".txt");
      testing::insert_asset_row(db, asset);
      if (i % 3 == 0) {
        ASSERT_TRUE(db.execute("INSERT INTO tags VALUES(?,?)", asset.id,
                               "Tag " + words[(i + 1) % words.size()]));
      }
      ids.push_back(asset.id);
    }
    run(db, "COMMIT");
  }

  // Every text answers on the library what the single statement answers on the same file.
  void expect_answers_as_the_statement(AssetDbConnection& db) {
    for (const std::string text :
         {"beach", "BEACH", "sunset 1", "café", "CAFÉ", "tag night", "night%beach", "ai", ""}) {
      AssetQuery query;
      query.query = text;
      query.limit = 200;
      auto both =
          db.with_db([&](sqlite::Database& connection) -> Result<std::pair<Answer, Answer>> {
            auto result = query_assets(connection, query);
            if (!result)
              return std::unexpected(result.error());
            auto expected = testing::reference_answer(connection, query);
            if (!expected)
              return fail(expected.error().message);
            return std::pair{testing::answer_of(*result), *expected};
          });
      ASSERT_TRUE(both) << text << ": " << both.error().message;
      EXPECT_EQ(both->first, both->second) << text;
      EXPECT_GT(both->second.total, 0) << text;
    }
  }

  std::int64_t number(AssetDbConnection& db, const std::string& sql) {
    auto read = db.with_db(
        [&](sqlite::Database& connection) { return testing::read_integer(connection, sql); });
    EXPECT_TRUE(read) << sql << ": " << read.error().message;
    return read.value_or(-1);
  }

  // The index holds one row per asset, and its terms agree with what it holds.
  void expect_index_in_step(AssetDbConnection& db) {
    EXPECT_EQ(number(db, "SELECT count(*) FROM asset_text_search"),
              number(db, "SELECT count(*) FROM assets"));
    auto checked = db.with_db([](sqlite::Database& connection) -> Status {
      if (auto done = connection.execute(
              "INSERT INTO asset_text_search(asset_text_search) VALUES('integrity-check')");
          !done)
        return fail(done.error().message);
      return {};
    });
    EXPECT_TRUE(checked) << checked.error().message;
  }

  stdfs::path database() const { return root / "asset-publish/assets.db"; }

  kavro::testing::TempFolder temp;
  stdfs::path root;
  shell::RuntimeRootSlot root_slot;
  std::vector<std::string> ids;
};

TEST_F(TextIndexTest, the_first_open_of_a_library_without_the_index_builds_it) {
  {
    // The tables and indexes every version writes, filled before any index of names existed.
    auto earlier = other_program();
    ASSERT_TRUE(apply_asset_schema(earlier));
    fill(earlier);
    auto row = earlier.query_row(
        "SELECT count(*) FROM sqlite_master WHERE name LIKE 'asset_text_search%'");
    ASSERT_TRUE(row);
    ASSERT_EQ(row->integer(0), 0) << "the library is one of an earlier version";
  }
  auto db = library();
  expect_answers_as_the_statement(*db);
  expect_index_in_step(*db);
}

TEST_F(TextIndexTest, an_index_missing_or_out_of_step_is_rebuilt_at_the_next_open) {
  struct Damage {
    std::string what;
    std::string sql; // run by another program between two opens; ?ID is an asset's rowid
  };
  const std::vector<Damage> damages = {
      {"the index dropped", "DROP TABLE asset_text_search"},
      {"a row of the index gone",
       "DELETE FROM asset_text_search WHERE rowid=(SELECT min(rowid) FROM assets)"},
      {"a name in the index that no asset has",
       "UPDATE asset_text_search SET name='nothing' WHERE rowid IN (SELECT rowid FROM assets "
       "WHERE json_extract(data,'$.name') LIKE 'beach%')"},
      {"tags in the index that no asset has", "UPDATE asset_text_search SET tags=NULL"},
      {"the index's terms lost", "DELETE FROM asset_text_search_data WHERE id>10"},
      {"a rename by another program, which the index follows",
       "UPDATE assets SET data=json_set(data,'$.name','renamed beach') WHERE rowid=(SELECT "
       "max(rowid) FROM assets)"},
  };
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.what);
    stdfs::remove_all(root / "asset-publish");
    stdfs::create_directories(root / "asset-publish");
    ids.clear();
    {
      auto db = library();
      ASSERT_TRUE(db->with_db([&](sqlite::Database& connection) -> Status {
        fill(connection);
        return {};
      }));
      expect_index_in_step(*db);
    }
    {
      auto other = other_program();
      run(other, damage.sql);
    }
    auto db = library();
    expect_answers_as_the_statement(*db);
    expect_index_in_step(*db);
  }
}

TEST_F(TextIndexTest, the_backup_put_back_in_place_answers_with_its_own_names) {
  {
    auto db = library();
    ASSERT_TRUE(db->with_db([&](sqlite::Database& connection) -> Status {
      fill(connection);
      return {};
    }));
  }
  // The next open copies the file as it was found, index included; the rename comes after.
  {
    auto db = library();
    ASSERT_TRUE(db->with_db([&](sqlite::Database& connection) -> Status {
      if (!connection.execute("UPDATE assets SET data=json_set(data,'$.name','after the backup') "
                              "WHERE id=?",
                              ids.front()))
        return fail("rename");
      return {};
    }));
  }
  const stdfs::path folder = root / "asset-publish";
  for (std::string_view name : {"assets.db-wal", "assets.db-shm"})
    stdfs::remove(folder / name);
  stdfs::copy_file(folder / "assets.db.backup", database(),
                   stdfs::copy_options::overwrite_existing);
  auto db = library();
  expect_answers_as_the_statement(*db);
  expect_index_in_step(*db);
  AssetQuery renamed;
  renamed.query = "after the backup";
  renamed.limit = 200;
  auto result =
      db->with_db([&](sqlite::Database& connection) { return query_assets(connection, renamed); });
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->at("total"), 0) << "the restored file holds the name from before the rename";
}

} // namespace
} // namespace kavro::assets

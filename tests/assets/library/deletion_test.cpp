/*
 * Checks which rows and files disappear when an asset is deleted, and what stops a deletion. SetUp
 * imports a real text file and gives the asset one row in each dependent table, so the tests can
 * tell deleted rows from ones that stay. The tests then call remove() with or without deletion of
 * the file and look at the database and the disk. A refused deletion must leave both as they were.
 */
#include "assets/import/import_file.hpp"
#include "assets/library/collections.hpp"
#include "assets/library/deletion.hpp"
#include "tests/assets/support/library_fixture.hpp"

#include <gtest/gtest.h>

namespace kavro::assets {
namespace {

namespace stdfs = std::filesystem;

class DeletionTest : public testing::LibraryFixture {
protected:
  void SetUp() override {
    LibraryFixture::SetUp();
    file = write_media("notes.txt", "the imported content");
    auto imported = import_asset_file(library->settings(), library->database(), library->metadata(),
                                      file.string(), kSourceAiCreator, "project", false);
    ASSERT_TRUE(imported) << imported.error().message;
    id = imported->at("asset").at("id").get<std::string>();
    // Lets work started by the import come to rest before rows are added by hand and the tests
    // change the file.
    ASSERT_TRUE(wait_idle());
    ASSERT_TRUE(db([&](sqlite::Database& connection) -> Status {
      if (!connection.execute("INSERT INTO tags VALUES(?,'t')", id) ||
          !connection.execute("INSERT INTO transfer_tasks VALUES('job',?,'dev','DONE','{}')", id))
        return fail("seed");
      if (!manage_collections(connection, {id}, "c", std::nullopt))
        return fail("collection");
      return {};
    }));
    // Written by hand at a path made from the asset id, to show that deletion leaves it in place
    // even when the real file goes.
    thumbnail = root / "asset-publish/thumbnails" / (id + ".png");
    stdfs::create_directories(thumbnail.parent_path());
    kavro::testing::write_file(thumbnail, "png");
  }
  // An empty id stands for the imported asset, so this helper cannot test an empty id itself.
  Status remove(bool delete_file, bool confirmed, std::string which = {}) {
    return delete_asset(library->database(), *library->settings().path_policy,
                        which.empty() ? id : which, delete_file, confirmed);
  }
  // Works with 1 and 0 only because SetUp leaves exactly one row per table for this asset.
  void expect_record_and_dependents(std::int64_t expected) {
    EXPECT_EQ(count("SELECT count(*) FROM assets WHERE id=?", id), expected);
    for (std::string_view table :
         {"tags", "collection_assets", "asset_relations", "asset_fingerprints"}) {
      EXPECT_EQ(count("SELECT count(*) FROM " + std::string(table) + " WHERE asset_id=?", id),
                expected)
          << table;
    }
  }
  stdfs::path file;
  stdfs::path thumbnail;
  std::string id;
};

TEST_F(DeletionTest, without_the_file_only_the_record_and_its_dependents_go) {
  expect_record_and_dependents(1);
  ASSERT_TRUE(remove(false, true));
  expect_record_and_dependents(0);
  EXPECT_TRUE(stdfs::exists(file));
  EXPECT_TRUE(stdfs::exists(thumbnail));
  EXPECT_EQ(count("SELECT count(*) FROM transfer_tasks WHERE asset_id=?", id), 1);
  // The second call finds no record and reports the failed read, so deleting twice is an error and
  // not a silent success.
  auto again = remove(false, false);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "本地素材库操作失败：Query returned no rows");
}

TEST_F(DeletionTest, the_real_file_needs_a_second_confirmed_call) {
  // The unconfirmed call changes nothing, so the same request can be repeated with the
  // confirmation set.
  auto asked = remove(true, false);
  ASSERT_FALSE(asked);
  EXPECT_EQ(asked.error().message, kFileDeletionNeedsConfirmation);
  expect_record_and_dependents(1);
  EXPECT_TRUE(stdfs::exists(file));

  ASSERT_TRUE(remove(true, true));
  EXPECT_FALSE(stdfs::exists(file));
  expect_record_and_dependents(0);
  EXPECT_TRUE(stdfs::exists(thumbnail));
}

TEST_F(DeletionTest, a_file_changed_since_its_import_is_never_deleted) {
  // The new content no longer matches the digest stored at import. The refusal comes before the
  // record is touched, so row and file both stay.
  kavro::testing::write_file(file, "edited after the import");
  auto refused = remove(true, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, kSourceFileChanged);
  EXPECT_TRUE(stdfs::exists(file));
  expect_record_and_dependents(1);
}

TEST_F(DeletionTest, a_stored_digest_in_upper_case_never_matches) {
  // The file itself is untouched here; only the stored digest changes its letter case, which is
  // enough to be treated as a changed file.
  ASSERT_TRUE(db([&](sqlite::Database& connection) -> Status {
    if (!connection.execute("UPDATE assets SET data=json_set(data,'$.hash',"
                            "upper(json_extract(data,'$.hash'))) WHERE id=?",
                            id))
      return fail("upper");
    return {};
  }));
  EXPECT_EQ(remove(true, true).error().message, kSourceFileChanged);
  EXPECT_TRUE(stdfs::exists(file));
}

TEST_F(DeletionTest, a_missing_file_is_refused_by_the_path_check_but_the_record_can_go) {
  stdfs::remove(file);
  auto refused = remove(true, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "素材文件不存在");
  expect_record_and_dependents(1);
  // Without deletion of the file the path is not checked, which leaves a way to drop the record of
  // a file that is already gone. No confirmation is needed for that.
  ASSERT_TRUE(remove(false, false));
  expect_record_and_dependents(0);
}

TEST_F(DeletionTest, refuses_an_id_that_is_no_asset_id) {
  EXPECT_EQ(remove(false, false, "abc").error().message, "素材 ID 无效");
  EXPECT_EQ(remove(true, false, "abc").error().message, "素材 ID 无效")
      << "the record is read before the confirmation is looked at";
}

} // namespace
} // namespace kavro::assets

/*
 * Checks an edit that changes an asset's name, tags and favourite mark in two places: the stored
 * record and the tags table that serves as its index. SetUp makes both agree on one asset with the
 * tag "old". The tests call edit(), then read the record with stored() and the index with
 * tag_rows(), because the two must change together or not at all. Triggers planted in the database
 * force failures in the middle of an edit and at its end.
 */
#include "assets/db/asset_store.hpp"
#include "assets/library/editing.hpp"
#include "tests/assets/support/library_fixture.hpp"

#include <gtest/gtest.h>

namespace kavro::assets {
namespace {

using testing::sample_asset;
using Strings = std::vector<std::string>;

std::string repeat(std::string_view piece, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i)
    text += piece;
  return text;
}

class EditingTest : public testing::LibraryFixture {
protected:
  void SetUp() override {
    LibraryFixture::SetUp();
    asset = sample_asset("before.mp4");
    // Tags, duration and codec are filled so that a later comparison of the whole record would
    // notice if an edit lost one of them.
    asset.tags = {"old"};
    asset.duration = 3.0;
    asset.codec = "h264";
    insert(asset);
    ASSERT_TRUE(db([&](sqlite::Database& connection) -> Status {
      // The index row is added by hand, so that record and index agree before the first edit.
      if (!connection.execute("INSERT INTO tags VALUES(?,'old')", asset.id))
        return fail("tag");
      return {};
    }));
  }
  // An empty id stands for the asset made in SetUp.
  Status edit(const std::string& name, const Strings& tags, bool favorite = true,
              std::string id = {}) {
    return db([&](sqlite::Database& connection) {
      return edit_asset(connection, name, tags, id.empty() ? asset.id : id, favorite);
    });
  }
  Strings tag_rows() {
    auto rows = db([&](sqlite::Database& connection) -> Result<Strings> {
      auto statement = connection.prepare("SELECT name FROM tags WHERE asset_id=? ORDER BY name");
      (void)statement->bind_all(asset.id);
      Strings names;
      (void)statement->for_each_row([&](const sqlite::Statement& row) -> sqlite::DbStatus {
        names.push_back(*row.text(0));
        return {};
      });
      return names;
    });
    // A failed read gives a marker that equals neither an empty list nor an expected tag, so it
    // cannot pass as a result.
    return rows.value_or(Strings{"<failed>"});
  }
  // Makes the next statement of `when` fail from inside the database.
  void fail_inside(std::string_view trigger) {
    ASSERT_TRUE(db([&](sqlite::Database& connection) -> Status {
      // Runs whatever SQL it is given; a test also uses it to create a table and to drop a trigger
      // again.
      if (auto made = connection.execute(trigger); !made)
        return fail(made.error().message);
      return {};
    }));
  }
  Asset asset;
};

TEST_F(EditingTest, replaces_name_tags_and_favourite_in_record_and_index) {
  // Of the seven tags the empty, the blank and the 41-character one are dropped. The one of 40
  // three-byte characters stays at 120 bytes, so characters are counted. The record keeps "dup"
  // twice while the index holds it once.
  ASSERT_TRUE(edit("  spaced name  ",
                   {" keep blanks ", "dup", "dup", "", "   ", repeat("x", 41), repeat("标", 40)}));
  const Asset after = stored(asset.id);
  EXPECT_EQ(after.name, "  spaced name  ");
  EXPECT_EQ(after.tags, (Strings{" keep blanks ", "dup", "dup", repeat("标", 40)}));
  EXPECT_TRUE(after.favorite);
  EXPECT_EQ(tag_rows(), (Strings{" keep blanks ", "dup", repeat("标", 40)}));
  EXPECT_NE(after.updated_at, asset.updated_at);
  // Sets the four fields an edit may change back to their old values, so that one comparison
  // covers all the others.
  Asset unchanged = after;
  unchanged.name = asset.name;
  unchanged.tags = asset.tags;
  unchanged.favorite = asset.favorite;
  unchanged.updated_at = asset.updated_at;
  EXPECT_EQ(unchanged, asset) << "every other field stays";

  const std::string first_stamp = after.updated_at;
  ASSERT_TRUE(edit("  spaced name  ", {}));
  // The two edits follow each other directly, so the time stamp must be fine enough to tell them
  // apart.
  EXPECT_NE(stored(asset.id).updated_at, first_stamp) << "every edit stamps the time";
  EXPECT_TRUE(stored(asset.id).tags.empty());
  EXPECT_TRUE(tag_rows().empty());
}

TEST_F(EditingTest, checks_the_input_before_reading_anything) {
  const Strings fifty(50, "t");
  // The tags are equal and would end as one index row, yet 51 of them are refused: the count is
  // taken on the input.
  const Strings fifty_one(51, "t");
  EXPECT_TRUE(edit(repeat("名", 180), fifty)) << "180 characters, 540 bytes";
  const std::pair<std::string, Strings> refused[] = {
      {repeat("名", 181), {}}, {" \t ", {}}, {"", {}}, {"ok", fifty_one}};
  for (const auto& [name, tags] : refused)
    EXPECT_EQ(edit(name, tags).error().message, kNameOrTagsTooLong) << name;
  // Name and id are both wrong here, and the name's message shows which check comes first.
  EXPECT_EQ(edit(" ", {}, true, "not-a-uuid").error().message, kNameOrTagsTooLong);
  EXPECT_EQ(edit("ok", {}, true, "not-a-uuid").error().message, kInvalidAssetId);
}

TEST_F(EditingTest, a_failure_inside_the_savepoint_leaves_record_and_tags_unchanged) {
  // ABORT undoes only the statement that failed. Anything the edit wrote before it has to be
  // undone by its savepoint, which is why the old tag must be back afterwards.
  fail_inside("CREATE TEMP TRIGGER boom BEFORE INSERT ON tags WHEN NEW.name='boom' "
              "BEGIN SELECT RAISE(ABORT,'forced failure'); END");
  auto failed = edit("new name", {"fine", "boom", "after"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "本地素材库操作失败：forced failure");
  EXPECT_EQ(stored(asset.id), asset);
  EXPECT_EQ(tag_rows(), Strings{"old"});
}

TEST_F(EditingTest, a_failed_release_rolls_the_edit_back_and_closes_the_savepoint) {
  // A deferred foreign key that the edit's update violates makes the commit of the outermost
  // savepoint fail.
  fail_inside("CREATE TABLE audit(asset TEXT REFERENCES assets(id) DEFERRABLE INITIALLY "
              "DEFERRED)");
  // The bad row is accepted when the trigger inserts it, and the deferred key is checked only when
  // the savepoint is released.
  fail_inside("CREATE TRIGGER audit_edit AFTER UPDATE ON assets BEGIN INSERT INTO audit "
              "VALUES('no-such-asset'); END");
  auto failed = edit("new name", {"new"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "本地素材库操作失败：FOREIGN KEY constraint failed");
  EXPECT_TRUE(db([](sqlite::Database& connection) -> Status {
    // SQLite keeps the transaction open when such a release fails, so the edit has to roll back
    // explicitly.
    EXPECT_FALSE(connection.in_transaction()) << "no later write may join the failed edit";
    return {};
  }));
  EXPECT_EQ(stored(asset.id), asset);
  EXPECT_EQ(tag_rows(), Strings{"old"});
  EXPECT_EQ(count("SELECT count(*) FROM audit"), 0);
  EXPECT_TRUE(logged().empty()) << "the edit closed its own savepoint";

  // With the trigger gone, an ordinary edit on the same database must work again.
  fail_inside("DROP TRIGGER audit_edit");
  ASSERT_TRUE(edit("later", {}));
  EXPECT_EQ(stored(asset.id).name, "later");
}

TEST_F(EditingTest, an_id_without_a_record_is_refused_by_the_read) {
  // The id is well formed, so it passes the id check and fails only because no row has it.
  auto failed = edit("name", {}, true, sample_asset("x").id);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "本地素材库操作失败：Query returned no rows");
}

TEST(AssetTags, keeps_the_ones_that_are_neither_blank_nor_too_long) {
  // U+3000, the ideographic space, counts as blank. Order and repeats are kept: the second "a" is
  // still there.
  EXPECT_EQ(filter_asset_tags({"a", "", " ", "\u3000", repeat("b", 40), repeat("b", 41), "a"}),
            (Strings{"a", repeat("b", 40), "a"}));
}

} // namespace
} // namespace kavro::assets

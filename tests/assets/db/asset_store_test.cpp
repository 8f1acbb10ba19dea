/*
 * Rows are written to a library database through the fixture's insert or through raw SQL run
 * inside db, then read back by id and compared as whole Asset values. Raw SQL serves where a row
 * must hold something a plain insert of a sample would not, such as a record that disagrees with
 * its key. Failures are compared by message, which keeps a malformed id, an absent row, an
 * undecodable record and a mismatched id apart. The metadata test also depends on order: insert,
 * edit, then store results taken from the older copy.
 */
#include "assets/db/asset_store.hpp"
#include "tests/assets/support/library_fixture.hpp"

#include <gtest/gtest.h>

namespace kavro::assets {
namespace {

using testing::insert_asset_row;
using testing::sample_asset;

class AssetStoreTest : public testing::LibraryFixture {};

TEST_F(AssetStoreTest, load_asset_reads_the_record_under_its_exact_id) {
  const Asset asset = sample_asset("a.txt");
  insert(asset);
  EXPECT_EQ(fetch_asset(asset.id, library->database()), asset);

  // A string that does not have the form of an id gets its own message, not the one for a lookup
  // that finds no row.
  auto invalid = fetch_asset("abc", library->database());
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message, kInvalidAssetId);

  // The upper-cased id still passes the form check and fails in the lookup instead, so ids match
  // by exact case.
  std::string upper = asset.id;
  for (char& c : upper)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto missing = fetch_asset(upper, library->database());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "本地素材库操作失败：Query returned no rows");
}

TEST_F(AssetStoreTest, a_damaged_or_misfiled_record_is_refused_in_the_library_words) {
  const Asset damaged = sample_asset("d.txt");
  const Asset misfiled = sample_asset("m.txt");
  // The row is keyed by the misfiled id while the JSON inside carries another id, so the record
  // decodes well and just the comparison of the two ids can refuse it.
  Asset other = misfiled;
  other.id = sample_asset("x").id;
  ASSERT_TRUE(db([&](sqlite::Database& connection) -> Status {
    insert_asset_row(connection, damaged);
    // This is valid JSON but no asset record, since id is a number and the other members are
    // absent.
    if (!connection.execute("UPDATE assets SET data='{\"id\":1}' WHERE id=?", damaged.id))
      return fail("damage");
    if (!connection.execute("INSERT INTO assets VALUES(?,'/p','h','text','MANUAL_IMPORT','c',1,?)",
                            misfiled.id, write_asset_compact(other)))
      return fail("misfile");
    return {};
  }));
  EXPECT_EQ(fetch_asset(damaged.id, library->database()).error().message, kAssetIndexDamaged);
  EXPECT_EQ(fetch_asset(misfiled.id, library->database()).error().message, kAssetIdMismatch);
}

TEST_F(AssetStoreTest, load_assets_by_ids_keeps_the_order_and_fails_whole) {
  const Asset a = sample_asset("a.txt");
  const Asset b = sample_asset("b.txt");
  insert(a);
  insert(b);
  // The answer follows the request, not the table: b, a, b gives three assets, with the repeated
  // id answered twice.
  EXPECT_EQ(load_assets_by_ids({b.id, a.id, b.id}, library->database()),
            (std::vector<Asset>{b, a, b}));
  EXPECT_EQ(load_assets_by_ids({}, library->database()), std::vector<Asset>{});
  EXPECT_TRUE(std::filesystem::exists(database_file())) << "an empty list still opens";
  // One absent id fails the whole call, even though a.id was found before it.
  auto missing = load_assets_by_ids({a.id, sample_asset("gone").id}, library->database());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "本地素材库操作失败：Query returned no rows");
}

TEST_F(AssetStoreTest, storing_results_copies_the_six_probe_fields_only) {
  Asset asset = sample_asset("clip.mp4");
  asset.codec = "vp9";
  asset.duration = 3.5;
  insert(asset);

  // This edit stands for a user's change made while a probe was still working from the older copy.
  Asset edited = asset;
  edited.name = "renamed";
  edited.tags = {"t"};
  edited.favorite = true;
  ASSERT_TRUE(db([&](sqlite::Database& connection) -> Status {
    if (!connection.execute("UPDATE assets SET data=? WHERE id=?", write_asset_compact(edited),
                            edited.id))
      return fail("edit");
    return {};
  }));

  Asset results = asset;
  results.name = "stale name from the probe's copy";
  results.status = std::string(kStatusReady);
  // An empty codec is a result too: it must clear the stored vp9 rather than leave it in place.
  results.codec.reset();
  results.width = 320;
  results.height = 180;
  results.thumbnail_path = "/thumbs/x.png";
  // The expected record below keeps the stored updated_at, so this later time must not reach the
  // row.
  results.updated_at = "2030-01-01T00:00:00+00:00";
  ASSERT_TRUE(store_asset_metadata(results, library->database()));

  // Starting from the edited record shows that name, tags and favorite survive. Status, codec,
  // width, height, thumbnail path and duration come from the results; duration is 3.5 on both
  // sides.
  Asset expected = edited;
  expected.status = std::string(kStatusReady);
  expected.codec.reset();
  expected.width = 320;
  expected.height = 180;
  expected.thumbnail_path = "/thumbs/x.png";
  expected.duration = 3.5;
  EXPECT_EQ(stored(asset.id), expected);
}

TEST_F(AssetStoreTest, storing_results_for_a_deleted_asset_writes_nothing) {
  const Asset gone = sample_asset("gone.mp4");
  auto stored_result = store_asset_metadata(gone, library->database());
  ASSERT_FALSE(stored_result);
  EXPECT_EQ(stored_result.error().message, "本地素材库操作失败：Query returned no rows");
  // The zero count shows that storing results updates an existing row and does not insert one.
  EXPECT_EQ(count("SELECT count(*) FROM assets"), 0);
}

TEST_F(AssetStoreTest, the_media_scheme_gets_the_original_and_the_thumbnail_path) {
  Asset asset = sample_asset("pic.png");
  insert(asset);
  auto files = asset_files_for_scheme(asset.id, library->database());
  ASSERT_TRUE(files);
  EXPECT_EQ(files->original_path, asset.original_path);
  EXPECT_FALSE(files->thumbnail_path);
  EXPECT_EQ(load_asset_hash(asset.id, library->database()), asset.hash);
  EXPECT_EQ(asset_files_for_scheme("nope", library->database()).error().message, kInvalidAssetId);
}

} // namespace
} // namespace kavro::assets

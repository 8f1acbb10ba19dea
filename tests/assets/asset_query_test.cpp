/*
 * Runs the asset query against a small seeded library and compares the names, order, totals and
 * errors it answers. Each test gets five assets from SetUp, which tie on size or duration and sit
 * on the edges of a day, so the expected lists follow from those values. Most queries start from a
 * helper that asks for the largest page, are narrowed by one or more members, and go through run
 * to query_assets; names reduces the answer to its item names. Tests that need more rows, a
 * collection or a damaged record write them through the same db call.
 */
#include "assets/db/asset_store.hpp"
#include "assets/detail/asset_query.hpp"
#include "assets/library/collections.hpp"
#include "core/json/reader.hpp"
#include "tests/assets/support/library_fixture.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <set>

namespace kavro::assets {
namespace {

using testing::sample_asset;
using Names = std::vector<std::string>;

class AssetQueryTest : public testing::LibraryFixture {
protected:
  void SetUp() override {
    LibraryFixture::SetUp();
    // Sunset Beach and ABC clip share size 300, while ABC clip and Éclair share duration 5.5; the
    // sort tests rely on both ties. The notes and the image are given no duration, which the
    // duration filters and sort rely on.
    Asset a = sample_asset("Sunset Beach.mp4", "2024-03-01T00:00:00+00:00");
    a.kind = "video";
    a.size = 300;
    a.duration = 12;
    a.width = 1920;
    a.height = 1080;
    a.tags = {"holiday", "sea"};
    // Half a second before 1 March begins, while café.png lies in the last nanosecond of that day.
    // An upper bound written as 23:59:59 would lose the latter.
    Asset b = sample_asset("aXb notes.txt", "2024-02-29T23:59:59.5+00:00");
    b.source = std::string(kSourceAiCreator);
    b.size = 100;
    Asset c = sample_asset("café.png", "2024-03-01T23:59:59.999999999+00:00");
    c.kind = "image";
    c.source = std::string(kSourceVideoDownload);
    c.size = 200;
    c.width = 640;
    c.height = 480;
    Asset d = sample_asset("ABC clip.mp4", "2024-03-02T08:00:00+00:00");
    d.kind = "video";
    d.size = 300;
    d.duration = 5.5;
    d.width = 1080;
    d.height = 1920;
    // The capital H tells the two tag filters apart: the exact tag "holiday" misses this asset,
    // while the free text "holi" finds it.
    d.tags = {"Holiday"};
    Asset e = sample_asset("Éclair.mp3", "2024-03-03T08:00:00+00:00");
    e.kind = "audio";
    e.size = 50;
    e.duration = 5.5;
    assets = {a, b, c, d, e};
    for (const Asset& asset : assets) {
      insert(asset);
      ASSERT_TRUE(db([&](sqlite::Database& connection) -> Status {
        for (const std::string& tag : asset.tags) {
          if (!connection.execute("INSERT INTO tags VALUES(?,?)", asset.id, tag))
            return fail("tag");
        }
        return {};
      }));
    }
  }

  Result<json::Value> run(AssetQuery query) {
    return db([&](sqlite::Database& connection) { return query_assets(connection, query); });
  }

  static AssetQuery all() {
    AssetQuery query;
    query.limit = 200;
    return query;
  }

  // The text must be valid JSON, since the parse result is dereferenced unchecked. Members of the
  // wrong type inside it are allowed.
  static AssetQuery with_advanced(std::string_view advanced) {
    AssetQuery query = all();
    query.advanced = *json::parse(advanced);
    return query;
  }

  Names names(AssetQuery query) {
    // The total counts matches across pages, so it equals the number of items only when nothing is
    // skipped and the page can hold them. With limit 2 and five assets the total is 5 but found
    // holds 2, so the comparison is left out.
    const bool whole = query.offset == 0 && query.limit >= 200;
    auto result = run(std::move(query));
    EXPECT_TRUE(result) << (result ? "" : result.error().message);
    Names found;
    // The EXPECT above records a failure without leaving the function, so this return keeps a
    // failed result from being read.
    if (!result)
      return found;
    for (const auto& item : result->at("items"))
      found.push_back(item.at("name").get<std::string>());
    if (whole) {
      EXPECT_EQ(result->at("total").get<std::size_t>(), found.size());
    }
    return found;
  }

  // The name must be one of the seeded ones, as the result of find_if is dereferenced without a
  // check for end(). The reference points into assets and lasts while that vector is unchanged.
  const Asset& named(std::string_view name) const {
    return *std::find_if(assets.begin(), assets.end(),
                         [&](const Asset& asset) { return asset.name == name; });
  }

  std::vector<Asset> assets;
};

struct FilterCase {
  const char* label;
  AssetQuery query;
  Names expected; // newest first
};

AssetQuery text(std::string text) {
  AssetQuery query;
  query.limit = 200;
  query.query = std::move(text);
  return query;
}

TEST_F(AssetQueryTest, every_filter_selects_what_it_names) {
  auto kind = all();
  kind.kind = "video";
  auto source = all();
  source.source = std::string(kSourceAiCreator);
  auto tag = all();
  tag.tag = "holiday";
  const FilterCase cases[] = {
      {"no filter",
       all(),
       {"Éclair.mp3", "ABC clip.mp4", "café.png", "Sunset Beach.mp4", "aXb notes.txt"}},
      {"name, ASCII case folded", text("BEACH"), {"Sunset Beach.mp4"}},
      {"upper-case text finds lower-case", text("abc"), {"ABC clip.mp4"}},
      {"underscore matches one character", text("a_b"), {"aXb notes.txt"}},
      {"non-ASCII matches in its own case only", text("CAFÉ"), {}},
      {"non-ASCII in the same case", text("Café"), {"café.png"}},
      {"tag fragments too", text("holi"), {"ABC clip.mp4", "Sunset Beach.mp4"}},
      {"kind", kind, {"ABC clip.mp4", "Sunset Beach.mp4"}},
      {"source", source, {"aXb notes.txt"}},
      {"exact tag", tag, {"Sunset Beach.mp4"}},
      {"since includes midnight",
       with_advanced(R"({"since":"2024-03-01"})"),
       {"Éclair.mp3", "ABC clip.mp4", "café.png", "Sunset Beach.mp4"}},
      {"until includes the whole day",
       with_advanced(R"({"until":"2024-03-01"})"),
       {"café.png", "Sunset Beach.mp4", "aXb notes.txt"}},
      {"one day",
       with_advanced(R"({"since":"2024-03-01","until":"2024-03-01"})"),
       {"café.png", "Sunset Beach.mp4"}},
      {"minimum duration leaves out unknown durations",
       with_advanced(R"({"minDuration":10})"),
       {"Sunset Beach.mp4"}},
      {"maximum duration",
       with_advanced(R"({"maxDuration":10.5})"),
       {"Éclair.mp3", "ABC clip.mp4"}},
      {"shorter side",
       with_advanced(R"({"resolution":1080})"),
       {"ABC clip.mp4", "Sunset Beach.mp4"}},
      {"resolution capped at 10000", with_advanced(R"({"resolution":20000})"), {}},
  };
  for (const auto& filter : cases)
    EXPECT_EQ(names(filter.query), filter.expected) << filter.label;
}

TEST_F(AssetQueryTest, advanced_members_of_the_wrong_type_apply_no_filter) {
  const Names everything = names(all());
  // A minDuration of 0 must act as no filter: otherwise the notes and the image, which have no
  // duration, would drop out of the expected five. Likewise 1080.0 is a JSON float, not an
  // integer, and is passed over.
  for (std::string_view advanced :
       {"null", "[1]", "\"since\"", R"({"resolution":1080.0})", R"({"resolution":-5})",
        R"({"minDuration":"10"})", R"({"minDuration":0,"maxDuration":-1})",
        R"({"since":5,"until":null})", R"({"other":1})"}) {
    EXPECT_EQ(names(with_advanced(advanced)), everything) << advanced;
  }
  auto absent = all();
  absent.advanced.reset();
  EXPECT_EQ(names(absent), everything);
}

TEST_F(AssetQueryTest, a_date_that_is_no_calendar_day_is_refused_before_any_statement) {
  // Each text fails for its own reason: 30 February does not exist, the separators are slashes, a
  // character trails the date, a word is no date, and 2023 is not a leap year.
  for (std::string_view advanced :
       {R"({"since":"2024-02-30"})", R"({"since":"2024/03/01"})", R"({"until":"2024-03-01x"})",
        R"({"until":"yesterday"})", R"({"since":"2023-02-29"})"}) {
    auto result = run(with_advanced(advanced));
    ASSERT_FALSE(result) << advanced;
    EXPECT_EQ(result.error().message, kInvalidDateFilter);
  }
  // 29 February exists in 2024, and an empty until counts as no bound, not as a bad date.
  EXPECT_TRUE(run(with_advanced(R"({"since":"2024-02-29","until":""})")));
}

TEST_F(AssetQueryTest, collections_filter_by_membership) {
  auto made = db([&](sqlite::Database& connection) {
    return manage_collections(connection, {named("café.png").id, named("Sunset Beach.mp4").id},
                              "trip", std::nullopt);
  });
  ASSERT_TRUE(made);
  auto member = all();
  // The first entry of the answer is the collection just made; its id, not its name, goes into the
  // filter.
  member.collection = made->at(0).at("id").get<std::string>();
  EXPECT_EQ(names(member), (Names{"café.png", "Sunset Beach.mp4"}));
  // Empty means no collection filter and keeps all five, unlike an unknown id, which matches
  // nothing.
  member.collection = "";
  EXPECT_EQ(names(member).size(), 5u);
  member.collection = "no-such-collection";
  EXPECT_EQ(names(member), Names{});
}

TEST_F(AssetQueryTest, each_sort_key_orders_with_the_id_breaking_ties) {
  auto sorted = [&](std::string sort) {
    auto query = all();
    query.sort = std::move(sort);
    return names(query);
  };
  // Case folding puts ABC before aXb, as b sorts before x. É is not folded, and its first UTF-8
  // byte, 0xC3, lies above the ASCII letters, so Éclair comes last.
  EXPECT_EQ(sorted("name"),
            (Names{"ABC clip.mp4", "aXb notes.txt", "café.png", "Sunset Beach.mp4", "Éclair.mp3"}));
  EXPECT_EQ(sorted("oldest"),
            (Names{"aXb notes.txt", "Sunset Beach.mp4", "café.png", "ABC clip.mp4", "Éclair.mp3"}));
  const Names newest = names(all());
  // Sort keys are matched exactly, so Name and SIZE are unknown keys and fall back to newest
  // first, as the empty string does.
  for (std::string sort : {"newest", "Name", "", "SIZE"})
    EXPECT_EQ(sorted(sort), newest) << sort;

  const Asset& a = named("Sunset Beach.mp4");
  const Asset& d = named("ABC clip.mp4");
  // The ids are not set by this test, so the expected order of a tie is worked out from them: the
  // smaller id comes first, although size itself runs downwards.
  const Names equal_size = a.id < d.id ? Names{a.name, d.name} : Names{d.name, a.name};
  EXPECT_EQ(sorted("size"),
            (Names{equal_size[0], equal_size[1], "café.png", "aXb notes.txt", "Éclair.mp3"}));
  const Asset& e = named("Éclair.mp3");
  const Names equal_duration = d.id < e.id ? Names{d.name, e.name} : Names{e.name, d.name};
  const Asset& b = named("aXb notes.txt");
  const Asset& c = named("café.png");
  // SQLite treats NULL as smaller than a number, so in descending order the assets without a
  // duration follow those with 5.5 and are ordered by id between themselves.
  const Names no_duration = b.id < c.id ? Names{b.name, c.name} : Names{c.name, b.name};
  EXPECT_EQ(sorted("duration"), (Names{"Sunset Beach.mp4", equal_duration[0], equal_duration[1],
                                       no_duration[0], no_duration[1]}));
}

TEST_F(AssetQueryTest, pages_neither_repeat_nor_skip_and_the_total_ignores_the_page) {
  for (std::string sort : {"size", "duration", "name", "oldest", ""}) {
    auto whole = all();
    whole.sort = sort;
    const Names expected = names(whole);
    Names paged;
    // Offsets 0, 2 and 4 give pages of 2, 2 and 1, which joined must equal the whole list. The
    // ties in size and duration make this depend on the id tie-break: without it, separate
    // statements could place tied rows differently.
    for (std::uint32_t offset = 0; offset < 6; offset += 2) {
      auto page = whole;
      page.offset = offset;
      page.limit = 2;
      auto result = run(page);
      ASSERT_TRUE(result);
      EXPECT_EQ(result->at("total"), 5) << "offset " << offset;
      for (const auto& item : result->at("items"))
        paged.push_back(item.at("name").get<std::string>());
    }
    EXPECT_EQ(paged, expected) << sort;
  }
  auto beyond = all();
  // Above the signed 32-bit range but within uint32_t, so a narrowing on the way to the statement
  // would turn it negative. An offset past the end is an empty page, not an error.
  beyond.offset = 4000000000u;
  auto result = run(beyond);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->at("items").empty());
  EXPECT_EQ(result->at("total"), 5);
}

TEST_F(AssetQueryTest, the_page_size_is_clamped_to_one_to_two_hundred) {
  auto one = all();
  // Zero is raised to one; it means neither an empty page nor no limit.
  one.limit = 0;
  auto result = run(one);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->at("items").size(), 1u);
  EXPECT_EQ(result->at("total"), 5);

  ASSERT_TRUE(db([&](sqlite::Database& connection) -> Status {
    // With the five seeded assets this makes 205, more than the largest page, so the cap shows:
    // 1000 asked, 200 returned.
    for (int i = 0; i < 200; ++i)
      testing::insert_asset_row(connection, sample_asset("bulk" + std::to_string(i)));
    return {};
  }));
  auto many = all();
  many.limit = 1000;
  result = run(many);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->at("items").size(), 200u);
  EXPECT_EQ(result->at("total"), 205);
}

TEST_F(AssetQueryTest, items_are_built_values_with_their_keys_in_byte_order) {
  auto query = text("beach");
  auto result = run(query);
  ASSERT_TRUE(result);
  const json::Value& item = result->at("items").at(0);
  EXPECT_EQ(item.begin().key(), "codec");
  // Compares the item as it stands with its sorted form, so equal texts mean its keys were in
  // order already.
  EXPECT_EQ(json::write_compact(item), json::write_compact_sorted(item));
  EXPECT_EQ(json::write_compact(item), json::write_compact_sorted(*json::parse(
                                           write_asset_compact(named("Sunset Beach.mp4")))));
  EXPECT_EQ(result->begin().key(), "items");
}

TEST_F(AssetQueryTest, a_damaged_record_fails_only_the_pages_it_is_on) {
  const Asset& b = named("aXb notes.txt");
  ASSERT_TRUE(db([&](sqlite::Database& connection) -> Status {
    // The new data is still valid JSON, but its name is a number and the other members are gone,
    // so SQLite can parse it while building an asset from it fails.
    if (!connection.execute("UPDATE assets SET data='{\"name\":1}' WHERE id=?", b.id))
      return fail("damage");
    return {};
  }));
  auto first = all();
  first.limit = 2;
  EXPECT_EQ(names(first), (Names{"Éclair.mp3", "ABC clip.mp4"})) << "the count reads no record";
  auto last = all();
  // The damaged notes are the oldest of five, so offset 4 in newest-first order lands on them
  // alone.
  last.offset = 4;
  auto result = run(last);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, kAssetIndexDamaged);
}

} // namespace
} // namespace kavro::assets

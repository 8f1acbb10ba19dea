// The query's statements against the single fixed statement they replace: on a random library,
// every filter alone and together, every order, pages from the first to past the end; and free
// text over a table of texts chosen to catch the index of names and tags narrowing a match away.
// Both must answer the same ids in the same order and the same total, or fail with the same text.

#include "assets/detail/asset_query.hpp"
#include "assets/library/deletion.hpp"
#include "assets/library/editing.hpp"
#include "tests/assets/support/library_fixture.hpp"
#include "tests/assets/support/reference_query.hpp"

#include <gtest/gtest.h>
#include <map>
#include <random>

namespace kavro::assets {
namespace {

using testing::Answer;
using testing::answer_of;
using testing::reference_answer;

class AssetQueryDifferentialTest : public testing::LibraryFixture {
protected:
  std::mt19937 random{20261215};
  std::vector<std::string> collection_ids = {"c-one", "c-two"};

  template <class T> const T& pick(const std::vector<T>& values) {
    return values[random() % values.size()];
  }

  // Names share words (free text finds many), repeat whole (ties in the name order), differ only
  // in ASCII case (ties under NOCASE) and hold %, _, quotes, backslashes and non-ASCII letters.
  void fill(std::size_t count) {
    const std::vector<std::string> words = {"beach",  "Beach", "BEACH", "café", "CAFÉ",
                                            "a%b",    "a_b",   "aXb",   "x\"y", "p\\q",
                                            "Éclair", "日落",  "rain",  "10%",  "0_1"};
    const std::vector<std::string> kinds = {"video", "image", "audio", "subtitle", "text"};
    const std::vector<std::string> sources = {std::string(kSourceManualImport),
                                              std::string(kSourceAiCreator),
                                              std::string(kSourceVideoDownload)};
    const std::vector<std::string> tags = {"holiday", "Holiday", "sea", "x%y", "é"};
    std::vector<Asset> assets;
    for (std::size_t i = 0; i < count; ++i) {
      std::string name = pick(words) + " " + pick(words);
      if (random() % 3 != 0)
        name += " " + std::to_string(random() % (count / 2));
      // Few distinct days and seconds, so creation times repeat.
      const int day = 1 + static_cast<int>(random() % 28);
      const std::string created = "2024-03-" + std::string(day < 10 ? "0" : "") +
                                  std::to_string(day) + "T0" + std::to_string(random() % 3) +
                                  ":00:00+00:00";
      Asset asset = sample_asset(name + ".mp4", created);
      asset.kind = pick(kinds);
      asset.source = pick(sources);
      asset.size = 100 * (random() % 40);
      if (random() % 3 != 0)
        asset.duration = static_cast<double>(random() % 50) / 2.0;
      if (random() % 3 != 0) {
        asset.width = 100 + static_cast<std::uint32_t>(random() % 2000);
        asset.height = 100 + static_cast<std::uint32_t>(random() % 2000);
      }
      for (int t = static_cast<int>(random() % 3); t > 0; --t)
        asset.tags.push_back(pick(tags));
      std::sort(asset.tags.begin(), asset.tags.end());
      asset.tags.erase(std::unique(asset.tags.begin(), asset.tags.end()), asset.tags.end());
      assets.push_back(std::move(asset));
    }
    ASSERT_TRUE(db([&](sqlite::Database& connection) -> Status {
      if (!connection.execute("BEGIN"))
        return fail("begin");
      for (const std::string& id : collection_ids) {
        if (!connection.execute("INSERT INTO collections VALUES(?,?)", id, id))
          return fail("collection");
      }
      for (const Asset& asset : assets) {
        testing::insert_asset_row(connection, asset);
        for (const std::string& tag : asset.tags) {
          if (!connection.execute("INSERT INTO tags VALUES(?,?)", asset.id, tag))
            return fail("tag");
        }
        if (random() % 4 == 0 && !connection.execute("INSERT INTO collection_assets VALUES(?,?)",
                                                     pick(collection_ids), asset.id))
          return fail("member");
      }
      if (!connection.execute("COMMIT"))
        return fail("commit");
      return {};
    }));
  }

  Answer reference(const AssetQuery& query) {
    auto answer = db([&](sqlite::Database& connection) -> Result<Answer> {
      auto given = reference_answer(connection, query);
      if (!given)
        return fail(given.error().message);
      return *given;
    });
    EXPECT_TRUE(answer) << (answer ? "" : answer.error().message);
    return answer ? *answer : Answer{};
  }

  Answer fast_answer(const AssetQuery& query) {
    auto result = db([&](sqlite::Database& connection) { return query_assets(connection, query); });
    EXPECT_TRUE(result) << (result ? "" : result.error().message);
    return result ? answer_of(*result) : Answer{};
  }
};

TEST_F(AssetQueryDifferentialTest, answers_what_the_single_statement_answers) {
  constexpr std::size_t kAssets = 2000;
  fill(kAssets);
  const std::vector<std::string> sorts = {"", "newest", "name", "size", "duration", "oldest"};
  const std::vector<std::string> texts = {
      "beach", "BEACH", "café", "CAFÉ", "é",   "a_b",  "a%b", "%",      "_",   "\"", "\\",
      "p\\q",  "x\"y",  "日",   "12",   "199", "holi", "x%",  "Éclair", "sea", "zzz"};
  const std::vector<std::string> kinds = {"video", "image", "audio", "text", "none"};
  const std::vector<std::string> sources = {std::string(kSourceManualImport),
                                            std::string(kSourceAiCreator)};
  const std::vector<std::string> tags = {"holiday", "Holiday", "é", "x%y", "none"};
  const std::vector<std::uint32_t> limits = {0, 1, 7, 50, 200, 1000};
  std::size_t compared = 0;
  for (int round = 0; round < 240; ++round) {
    AssetQuery query;
    json::Value advanced = json::Value::object();
    query.sort = sorts[static_cast<std::size_t>(round) % sorts.size()];
    // Round 0 of each order has no filter; later ones switch each filter on with its own chance.
    const bool filtered = round >= static_cast<int>(sorts.size());
    auto chance = [&](unsigned in) { return filtered && random() % in == 0; };
    if (chance(3))
      query.query = pick(texts);
    if (chance(4))
      query.kind = pick(kinds);
    if (chance(4))
      query.source = pick(sources);
    if (chance(6))
      query.tag = pick(tags);
    if (chance(6))
      query.collection = random() % 5 == 0 ? std::string("c-none") : pick(collection_ids);
    if (chance(6))
      advanced["since"] = "2024-03-" + std::to_string(10 + random() % 10);
    if (chance(6))
      advanced["until"] = "2024-03-" + std::to_string(10 + random() % 18);
    if (chance(6))
      advanced["minDuration"] = static_cast<double>(random() % 20) / 2.0;
    if (chance(6))
      advanced["maxDuration"] = static_cast<double>(random() % 30);
    if (chance(6))
      advanced["resolution"] = static_cast<std::uint64_t>(100 + random() % 1500);
    query.limit = pick(limits);
    query.advanced = advanced;

    query.offset = 0;
    const Answer first = reference(query);
    const auto total = static_cast<std::uint32_t>(std::max<std::int64_t>(first.total, 0));
    // First, middle, last and past-the-end pages of this filter.
    for (std::uint32_t offset : {0U, total / 2, total > 0 ? total - 1 : 0U, total, total + 5,
                                 static_cast<std::uint32_t>(random() % kAssets)}) {
      query.offset = offset;
      const Answer expected = reference(query);
      ASSERT_EQ(fast_answer(query), expected)
          << "sort '" << query.sort << "' text '" << query.query << "' kind '" << query.kind
          << "' source '" << query.source << "' tag '" << query.tag << "' collection '"
          << query.collection.value_or("") << "' advanced " << advanced.dump() << " offset "
          << offset << " limit " << query.limit;
      ++compared;
    }
  }
  EXPECT_GT(compared, 0U);
}

// What a query gives: its answer, or the text it failed with.
using Outcome = Result<Answer>;

// Free text over names and tags that the library's own writes put there: rows inserted as the
// import inserts them, a rename and a tag change made by the edit, an asset removed by the
// deletion, all after the index of names and tags exists.
class FreeTextDifferentialTest : public testing::LibraryFixture {
protected:
  struct Seed {
    std::string name;
    std::vector<std::string> tags;
  };

  void SetUp() override {
    LibraryFixture::SetUp();
    const std::vector<Seed> seeds = {
        {"Sunset BEACH.mp4", {}},
        {"beach day", {"Holiday"}},
        {"untitled", {"Holiday Beach", "x%y"}},
        {"nightly sunset", {}},
        {"café au lait.png", {}},
        {"CAFÉ NOIR.png", {"CAFÉ"}},
        {"Éclair.mp3", {}},
        {"éclair.mp3", {}},
        {"Straße.txt", {}},
        {"STRASSE.txt", {}},
        {"İstanbul.jpg", {}},
        {"日落 sunset.mp4", {"日落"}},
        {"100% pure.txt", {}},
        {"a_b and aXb.txt", {}},
        {"under_score.txt", {}},
        {"say \"cheese\".jpg", {}},
        {"rock-n-roll (live) AND NEAR.mp3", {"*star*"}},
        {"The long way round to the beach at sunset, every summer evening.mp4", {}},
        {std::string("zero\0byte.txt", 13), {}},
        {"old name.mp4", {"first tag"}},
        {"gone beach.mp4", {"gone"}},
    };
    int minute = 10;
    for (const Seed& seed : seeds) {
      Asset asset = testing::sample_asset(seed.name, "2024-03-01T10:" + std::to_string(minute++) +
                                                         ":00+00:00");
      asset.tags = seed.tags;
      ids[seed.name] = asset.id;
      ASSERT_TRUE(db([&](sqlite::Database& connection) -> Status {
        testing::insert_asset_row(connection, asset);
        for (const std::string& tag : asset.tags) {
          if (!connection.execute("INSERT INTO tags VALUES(?,?)", asset.id, tag))
            return fail("tag");
        }
        return {};
      }));
    }
    ASSERT_TRUE(db([&](sqlite::Database& connection) {
      return edit_asset(connection, "new name.mp4", {"Renamed", "second"}, ids["old name.mp4"],
                        false);
    }));
    ASSERT_TRUE(delete_asset(library->database(), shell::built_in_path_policy(),
                             ids["gone beach.mp4"], false, false));
  }

  Outcome reference(const AssetQuery& query) {
    return db([&](sqlite::Database& connection) -> Outcome {
      auto given = reference_answer(connection, query);
      if (!given)
        return fail(asset_db_error(given.error()));
      return *given;
    });
  }

  Outcome answer(const AssetQuery& query) {
    return db([&](sqlite::Database& connection) -> Outcome {
      auto result = query_assets(connection, query);
      if (!result)
        return std::unexpected(result.error());
      return answer_of(*result);
    });
  }

  std::map<std::string, std::string> ids;
};

std::string shown(const std::string& text) {
  std::string out;
  for (char c : text.substr(0, 40))
    out += c == '\0' ? std::string("\\0") : std::string(1, c);
  return text.size() > 40 ? out + "... (" + std::to_string(text.size()) + " bytes)" : out;
}

TEST_F(FreeTextDifferentialTest, every_text_answers_what_the_single_statement_answers) {
  const std::vector<std::string> texts = {
      // plain, case and runs of every length
      "beach", "BEACH", "Beach day", "each d", "bea", "be", "b", "sunset", "SUNSET BEACH.MP4",
      // wildcards, and texts left with no run of three literal characters
      "%", "_", "%%%", "___", "a_b", "aXb", "a%b", "ach_d", "bea%day", "be%ch", "100%", "0% p",
      "% pure", "under_score", "under%score", "_nder",
      // letters outside ASCII, which the statement folds in neither case
      "café", "CAFÉ", "Café", "afé", "AFÉ", "éclair", "ÉCLAIR", "clair", "straße", "STRASSE",
      "strasse", "istanbul", "İstanbul", "stanbul", "日落", "日落 s", "落 sunset",
      // tags alone, and the characters of the index's own query syntax
      "holiday", "HOLIDAY BEACH", "day bea", "x%y", "x%", "untitled", "CAFÉ", "\"cheese\"",
      "\"\"\"", "n-roll", "(live)", "AND", "NEAR", "*star*", "star", "a:b", "^rock",
      // texts of more trigrams than the index is asked for
      "the long way round to the beach at sunset, every summer evening",
      "THE LONG WAY ROUND TO THE BEACH AT SUNSET, EVERY SUMMER EVENING.MP4",
      "long way round to the beach at sunset, every summer evening.mkv",
      "long way round to the beach%at sunset, every summer_evening",
      // the renamed and the deleted asset
      "old name", "first tag", "new name", "Renamed", "gone", "gone beach",
      // a NUL ends a LIKE pattern, and a pattern past SQLite's limit fails the statement
      std::string("sunset\0zzz", 10), std::string("zero\0byte", 10), "byte",
      std::string(60000, 'x')};
  for (const std::string& text : texts) {
    for (const std::string sort : {"", "name"}) {
      for (const std::string kind : {"", "text"}) {
        AssetQuery query;
        query.query = text;
        query.sort = sort;
        query.kind = kind;
        query.limit = 200;
        const Outcome expected = reference(query);
        const Outcome given = answer(query);
        EXPECT_TRUE(given == expected)
            << "text '" << shown(text) << "' sort '" << sort << "' kind '" << kind << "' gave "
            << (given ? std::to_string(given->total) + " rows" : given.error().message)
            << ", the statement "
            << (expected ? std::to_string(expected->total) + " rows" : expected.error().message);
      }
    }
  }
}

} // namespace
} // namespace kavro::assets

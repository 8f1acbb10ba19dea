// The query's statements against the single fixed statement they replace, on a random library:
// every filter alone and together, every order, pages from the first to past the end. Both must
// answer the same ids in the same order and the same total.

#include "assets/detail/asset_query.hpp"
#include "tests/assets/support/library_fixture.hpp"

#include <gtest/gtest.h>
#include <random>

namespace kavro::assets {
namespace {

constexpr std::string_view kReferenceCondition =
    "(?1='' OR lower(json_extract(data,'$.name')) LIKE '%'||lower(?1)||'%' OR id IN (SELECT "
    "asset_id FROM tags WHERE name LIKE '%'||?1||'%')) AND (?2='' OR kind=?2) AND (?3='' OR "
    "source=?3) AND (?4='' OR id IN (SELECT asset_id FROM tags WHERE name=?4)) AND (?5='' OR id "
    "IN (SELECT asset_id FROM collection_assets WHERE collection_id=?5)) AND (?8='' OR "
    "created>=?8) AND (?9='' OR created<=?9) AND (?10<=0 OR "
    "json_extract(data,'$.duration')>=?10) AND (?11<=0 OR json_extract(data,'$.duration')<=?11) "
    "AND (?12<=0 OR MIN(json_extract(data,'$.width'),json_extract(data,'$.height'))>=?12)";

std::string_view reference_order(std::string_view sort) {
  if (sort == "name")
    return "json_extract(data,'$.name') COLLATE NOCASE ASC";
  if (sort == "size")
    return "size DESC";
  if (sort == "duration")
    return "json_extract(data,'$.duration') DESC";
  if (sort == "oldest")
    return "created ASC";
  return "created DESC";
}

struct Answer {
  std::vector<std::string> ids;
  std::int64_t total = -1;
  friend bool operator==(const Answer&, const Answer&) = default;
};

// The rounds only set members of the right types, so they are read without type rules.
Answer reference_answer(sqlite::Database& db, const AssetQuery& query) {
  const json::Value& advanced = *query.advanced;
  const std::int64_t page_size = std::clamp<std::int64_t>(query.limit, 1, kMaxPageSize);
  const std::string since = advanced.value("since", std::string());
  const std::string until_day = advanced.value("until", std::string());
  const std::string until = until_day.empty() ? "" : until_day + "T23:59:59.999999Z";
  auto bind = [&](sqlite::Statement& statement) {
    EXPECT_TRUE(statement.bind_all(
        query.query, query.kind, query.source, query.tag, query.collection.value_or(std::string()),
        page_size, static_cast<std::int64_t>(query.offset), since, until,
        advanced.value("minDuration", 0.0), advanced.value("maxDuration", 0.0),
        advanced.value("resolution", std::int64_t{0})));
  };
  Answer answer;
  auto count = db.prepare("SELECT count(*) FROM assets WHERE " + std::string(kReferenceCondition));
  EXPECT_TRUE(count);
  bind(*count);
  EXPECT_TRUE(count->step().value_or(false));
  answer.total = count->integer(0).value_or(-2);
  auto page =
      db.prepare("SELECT id FROM assets WHERE " + std::string(kReferenceCondition) + " ORDER BY " +
                 std::string(reference_order(query.sort)) + ",id LIMIT ?6 OFFSET ?7");
  EXPECT_TRUE(page);
  bind(*page);
  EXPECT_TRUE(page->for_each_row([&](const sqlite::Statement& row) -> sqlite::DbStatus {
    answer.ids.push_back(row.text(0).value_or("?"));
    return {};
  }));
  return answer;
}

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
      return reference_answer(connection, query);
    });
    EXPECT_TRUE(answer);
    return answer ? *answer : Answer{};
  }

  Answer fast_answer(const AssetQuery& query) {
    auto result = db([&](sqlite::Database& connection) { return query_assets(connection, query); });
    EXPECT_TRUE(result) << (result ? "" : result.error().message);
    Answer answer;
    if (!result)
      return answer;
    for (const json::Value& item : (*result)["items"])
      answer.ids.push_back(item["id"].get<std::string>());
    answer.total = (*result)["total"].get<std::int64_t>();
    return answer;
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

} // namespace
} // namespace kavro::assets

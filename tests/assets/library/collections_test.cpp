/*
 * Checks the single call that creates a collection, links assets to one and lists them all,
 * depending on which of its optional arguments are set. Each test goes through manage(), which
 * runs the call on the fixture's database connection, and then compares the returned list with the
 * rows counted in the tables. Assets are inserted first wherever a link is meant to succeed,
 * because the link table has foreign keys.
 */
#include "assets/library/collections.hpp"
#include "core/uuid.hpp"
#include "tests/assets/support/library_fixture.hpp"

#include <gtest/gtest.h>

namespace kavro::assets {
namespace {

using testing::sample_asset;
using Strings = std::vector<std::string>;

class CollectionsTest : public testing::LibraryFixture {
protected:
  // A name makes a new collection and links the ids to it, a collection alone links them to that
  // one, and with neither the call only lists.
  Result<json::Value> manage(const Strings& ids, std::optional<std::string> name,
                             std::optional<std::string> collection = std::nullopt) {
    return db([&](sqlite::Database& connection) {
      return manage_collections(connection, ids, name, collection);
    });
  }
  static Strings names(const json::Value& list) {
    Strings found;
    for (const auto& entry : list)
      found.push_back(entry.at("name").get<std::string>());
    return found;
  }
  std::int64_t members(const std::string& collection) {
    return count("SELECT count(*) FROM collection_assets WHERE collection_id=?", collection);
  }
};

TEST_F(CollectionsTest, a_name_creates_a_collection_and_links_the_assets) {
  const Asset a = sample_asset("a");
  const Asset b = sample_asset("b");
  insert(a);
  insert(b);
  auto made = manage({a.id, b.id, a.id}, "  trip  ");
  ASSERT_TRUE(made) << made.error().message;
  ASSERT_EQ(made->size(), 1u);
  const std::string id = made->at(0).at("id").get<std::string>();
  EXPECT_EQ(*made, json::Value::array({json::Value{{"id", id}, {"name", "  trip  "}}}))
      << "the name is stored with its blanks; the entry holds id and name only";
  // Parsing and printing the id again must give the same text, so it is stored in the canonical
  // UUID form.
  EXPECT_EQ(Uuid::parse(id)->to_string(), id);
  EXPECT_EQ(members(id), 2) << "the same id twice makes one link";

  auto again = manage({a.id}, std::nullopt, id);
  ASSERT_TRUE(again);
  EXPECT_EQ(members(id), 2) << "an existing link changes nothing";
}

TEST_F(CollectionsTest, a_name_wins_over_a_given_collection) {
  const Asset a = sample_asset("a");
  insert(a);
  auto first = manage({}, "first");
  ASSERT_TRUE(first);
  const std::string existing = first->at(0).at("id").get<std::string>();
  // The single link goes to the newly made "second"; the collection passed along with it is
  // ignored.
  auto second = manage({a.id}, "second", existing);
  ASSERT_TRUE(second);
  EXPECT_EQ(members(existing), 0);
  EXPECT_EQ(count("SELECT count(*) FROM collection_assets"), 1);
}

TEST_F(CollectionsTest, names_are_checked_by_blankness_and_utf8_bytes) {
  EXPECT_EQ(manage({}, " \t\u3000").error().message, kInvalidCollectionName);
  EXPECT_EQ(manage({}, "").error().message, kInvalidCollectionName);
  // The character takes 3 bytes in UTF-8, so 67 of them make 201 bytes, one past the limit,
  // although 67 characters would be far below it.
  std::string chinese;
  for (int i = 0; i < 67; ++i)
    chinese += "集";
  EXPECT_EQ(manage({}, chinese).error().message, kInvalidCollectionName) << "201 bytes";
  EXPECT_TRUE(manage({}, std::string(200, 'n')));
  EXPECT_EQ(manage({}, std::string(201, 'n')).error().message, kInvalidCollectionName);
  // Only the 200-byte name was stored; the refused calls left no row behind.
  EXPECT_EQ(count("SELECT count(*) FROM collections"), 1);
}

TEST_F(CollectionsTest, lists_every_collection_by_name_in_byte_order) {
  auto empty = manage({"whatever", "ids"}, std::nullopt);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, json::Value::array()) << "without a target the ids are ignored";
  ASSERT_TRUE(manage({}, "beta"));
  ASSERT_TRUE(manage({}, "Alpha"));
  ASSERT_TRUE(manage({}, "beta"));
  // With no ids there is nothing to link, so the unknown collection id never meets the foreign key
  // and the call succeeds. The two "beta" entries show that names need not be unique.
  auto list = manage({}, std::nullopt, "not-checked");
  ASSERT_TRUE(list);
  EXPECT_EQ(names(*list), (Strings{"Alpha", "beta", "beta"}));
}

TEST_F(CollectionsTest, the_first_failing_link_ends_the_call_and_earlier_work_stays) {
  const Asset a = sample_asset("a");
  const Asset c = sample_asset("c");
  insert(a);
  insert(c);
  // Links are made in the order of the ids: a is linked, the missing one fails and c is not
  // reached. Nothing is rolled back, so the new collection stays with one link.
  auto failed = manage({a.id, "missing-asset", c.id}, "kept");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "本地素材库操作失败：FOREIGN KEY constraint failed");
  EXPECT_EQ(count("SELECT count(*) FROM collections WHERE name='kept'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM collection_assets"), 1) << "only the link before it";

  // An unknown collection is caught by the foreign key when the first link is written, hence the
  // database's own message.
  auto unknown = manage({a.id}, std::nullopt, "no-such-collection");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "本地素材库操作失败：FOREIGN KEY constraint failed");
}

} // namespace
} // namespace kavro::assets

// The device group cache through the asset_group_cache command.
#include "assets/asset_commands.hpp"
#include "assets/library/device_groups.hpp"
#include "core/json/writer.hpp"
#include "shell/commands/dispatcher.hpp"
#include "tests/assets/support/library_fixture.hpp"
#include "tests/support/fake_app_handle.hpp"
#include "tests/support/invoke_command.hpp"

#include <future>
#include <gtest/gtest.h>

namespace kavro::assets {
namespace {

// Drives the cache as a caller would, with JSON arguments sent to a registered command, so that
// argument parsing, the checks and the stored text are tested together. Replies are compared as
// exact text.
class DeviceGroupsTest : public testing::LibraryFixture {
protected:
  void SetUp() override {
    LibraryFixture::SetUp();
    ASSERT_TRUE(register_asset_commands(registry, *library));
  }

  // Leaving out the groups key makes the call a read. Any list that is present, even an empty one,
  // is a write that replaces what the owner had.
  shell::Reply cache(std::string_view owner, std::optional<json::Value> groups) {
    json::Value args{{"ownerId", std::string(owner)}};
    if (groups)
      args["groups"] = *groups;
    return kavro::testing::invoke_command(registry, app, runtime, "asset_group_cache",
                                          json::write_compact(args));
  }

  // The keys are deliberately not in byte order, so a reply in sorted order proves the sorting.
  // The devices are taken as any JSON value to let tests pass wrong types.
  static json::Value group(std::string id, std::string name, json::Value devices) {
    return json::Value{{"name", std::move(name)}, {"id", std::move(id)}, {"device_ids", devices}};
  }

  shell::CommandRegistry registry;
  kavro::testing::FakeAppHandle app;
};

std::string repeated(std::string_view piece, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i)
    text += piece;
  return text;
}

TEST_F(DeviceGroupsTest, stores_a_valid_list_and_answers_it_with_keys_in_byte_order) {
  EXPECT_EQ(cache("owner", std::nullopt), shell::Reply::success("[]"));
  // 300 of these characters are 900 bytes, so the limit on names counts characters. The repeated
  // device id has to survive as it is.
  auto one = group("g", repeated("组", 300), json::Value::array({"d1", "d1"}));
  // A key the cache does not know is kept as well, and the keys inside it are sorted too.
  one["zeta"] = json::Value{{"b", 1}, {"a", 2}};
  const auto stored = cache("owner", json::Value::array({one}));
  EXPECT_EQ(stored, shell::Reply::success(R"([{"device_ids":["d1","d1"],"id":"g","name":")" +
                                          repeated("组", 300) + R"(","zeta":{"a":2,"b":1}}])"));
  EXPECT_EQ(cache("owner", std::nullopt), stored);
  // Lists are kept per owner, so another owner still reads an empty one.
  EXPECT_EQ(cache("other", std::nullopt), shell::Reply::success("[]"));
  EXPECT_EQ(cache("owner", json::Value::array()), shell::Reply::success("[]"));
}

TEST_F(DeviceGroupsTest, refuses_lists_and_owners_past_their_limits_keeping_the_stored_list) {
  const auto kept = cache("owner", json::Value::array({group("g", "n", json::Value::array())}));
  ASSERT_TRUE(kept.ok);
  json::Value many = json::Value::array();
  for (int i = 0; i < 5001; ++i)
    many.push_back(group("", "", json::Value::array()));
  json::Value devices = json::Value::array();
  for (int i = 0; i < 10001; ++i)
    devices.push_back("d");
  // In order: no list at all, 5001 groups, a group that is no object, an id of 181 characters, a
  // name of 301, missing device_ids, a device id that is a number, one of 181 characters, and
  // 10001 devices.
  const std::vector<json::Value> invalid = {
      json::Value::object(),
      many,
      json::Value::array({5}),
      json::Value::array({group(std::string(181, 'i'), "n", json::Value::array())}),
      json::Value::array({group("g", repeated("组", 301), json::Value::array())}),
      json::Value::array({json::Value{{"id", "g"}, {"name", "n"}}}),
      json::Value::array({group("g", "n", json::Value::array({1}))}),
      json::Value::array({group("g", "n", json::Value::array({std::string(181, 'd')}))}),
      json::Value::array({group("g", "n", devices)}),
  };
  for (const json::Value& groups : invalid) {
    // The message is cut to 60 bytes because some of these lists hold thousands of entries.
    EXPECT_EQ(cache("owner", groups), shell::Reply::failure(kGroupListInvalid))
        << json::write_compact(groups).substr(0, 60);
  }
  EXPECT_EQ(cache("owner", std::nullopt), kept);
  // Owners are checked on reads too. The last one holds U+0085, a control character that takes two
  // bytes in UTF-8, so a test for bytes below 0x20 would miss it.
  for (std::string owner :
       {std::string(), std::string(181, 'o'), std::string("a\nb"), std::string("a\u0085b")}) {
    EXPECT_EQ(cache(owner, std::nullopt), shell::Reply::failure(kGroupOwnerInvalid));
  }
  EXPECT_TRUE(cache(std::string(180, 'o'), std::nullopt).ok);
}

TEST_F(DeviceGroupsTest, a_stored_text_that_is_not_json_is_reported_as_damaged) {
  ASSERT_TRUE(db([](sqlite::Database& connection) -> Status {
    // Written straight to the table, since the command stores only lists it has parsed. The read
    // must report the damage rather than answer with an empty list.
    if (!connection.execute("INSERT INTO device_group_cache VALUES('owner','{x')"))
      return fail("insert");
    return {};
  }));
  EXPECT_EQ(cache("owner", std::nullopt), shell::Reply::failure(kGroupCacheDamaged));
}

} // namespace
} // namespace kavro::assets

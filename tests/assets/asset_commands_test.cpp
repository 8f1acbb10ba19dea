/*
 * Runs the asset commands by name through a command registry, with JSON text as arguments, and
 * compares the replies, often down to the exact text. Each test gets a library from the fixture
 * and registers the commands on it, with a fake app standing in for the desktop. Some tests put
 * files in through import_asset_file or insert first, then check the effect of a command through
 * later commands or the stored record.
 */
#include "assets/asset_commands.hpp"
#include "assets/db/asset_store.hpp"
#include "assets/import/import_file.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "shell/commands/dispatcher.hpp"
#include "tests/assets/support/library_fixture.hpp"
#include "tests/support/fake_app_handle.hpp"
#include "tests/support/invoke_command.hpp"

#include <future>
#include <gtest/gtest.h>

namespace kavro::assets {
namespace {

namespace stdfs = std::filesystem;
using testing::sample_asset;

// Builds a JSON string literal, quotes and escapes included, for arguments and expected replies.
std::string quoted(std::string_view text) {
  std::string out;
  json::append_string(out, text);
  return out;
}

class AssetCommandsTest : public testing::LibraryFixture {
protected:
  void SetUp() override {
    // The base has to run first, because the library it creates is dereferenced on the next line.
    // A failed assertion here also skips the test body.
    LibraryFixture::SetUp();
    ASSERT_TRUE(register_asset_commands(registry, *library));
  }

  shell::Reply invoke(std::string name, std::string args) {
    return kavro::testing::invoke_command(registry, app, runtime, std::move(name), std::move(args));
  }
  static shell::Reply error(std::string_view text) { return shell::Reply::failure(text); }
  static shell::Reply ok(std::string json) { return shell::Reply::success(std::move(json)); }

  // Repeats one id, so ids_json(3, "x") gives ["x","x","x"] and a count of 0 gives []. This
  // reaches the size limits without needing that many distinct assets.
  static std::string ids_json(std::size_t count, std::string_view id) {
    std::string json = "[";
    for (std::size_t i = 0; i < count; ++i)
      json += (i == 0 ? "" : ",") + quoted(id);
    return json + "]";
  }

  shell::CommandRegistry registry;
  kavro::testing::FakeAppHandle app;
};

TEST_F(AssetCommandsTest, registers_the_nine_commands_of_the_library) {
  for (std::string_view name :
       {"asset_get", "asset_import", "asset_pick_files", "asset_file", "asset_collections",
        "asset_delete", "asset_update", "asset_query", "asset_group_cache"}) {
    // EXPECT rather than ASSERT, so one run reports every missing name.
    EXPECT_NE(registry.find(name), nullptr) << name;
  }
}

TEST_F(AssetCommandsTest, asset_get_answers_stored_records_in_declaration_order) {
  const Asset asset = sample_asset("a.txt");
  insert(asset);
  EXPECT_EQ(invoke("asset_get", R"({"ids":[")" + asset.id + R"("]})"),
            ok("[" + write_asset_compact(asset) + "]"));
  EXPECT_EQ(invoke("asset_get", R"({"ids":[]})"), ok("[]"));
  // The pair pins the limit: 1000 ids pass the count check and fail only on the id itself, while
  // 1001 are refused for their number even though the id is valid. Repeats count towards the
  // limit.
  EXPECT_EQ(invoke("asset_get", "{\"ids\":" + ids_json(1000, "x") + "}"), error("素材 ID 无效"));
  EXPECT_EQ(invoke("asset_get", "{\"ids\":" + ids_json(1001, asset.id) + "}"), error(kTooManyIds));
}

TEST_F(AssetCommandsTest, asset_import_answers_entries_with_their_keys_in_byte_order) {
  const stdfs::path file = write_media("a.txt", "a");
  // The relative path is passed second but its error comes first in the reply. A bad path becomes
  // an entry of its own and does not fail the whole call.
  auto reply =
      invoke("asset_import", R"({"paths":[")" + file.string() + R"(","rel"],"force":false})");
  ASSERT_TRUE(reply.ok) << reply.json;
  auto entries = json::parse(reply.json);
  ASSERT_TRUE(entries);
  // Writing the parsed reply again with sorted keys must reproduce it byte for byte, which covers
  // nested objects too.
  EXPECT_EQ(reply.json, json::write_compact_sorted(*entries));
  EXPECT_TRUE(reply.json.starts_with(R"([{"error":"请选择受保护目录以外的本机素材","path":"rel"},)"
                                     R"({"asset":{"codec":null,"createdAt":)"))
      << reply.json;
  EXPECT_NE(reply.json.find(R"(},"duplicate":false}])"), std::string::npos) << reply.json;
  // Too many paths fail the call as a whole, instead of giving one error entry for each.
  EXPECT_EQ(invoke("asset_import", "{\"paths\":" + ids_json(10001, "/x") + ",\"force\":false}"),
            error(kTooManyPaths));
}

TEST_F(AssetCommandsTest, asking_for_the_confirmation_leaves_the_metadata_task_running) {
  // The content is not a video, so a probe that finishes marks the asset unreadable. That tells a
  // completed task from a cancelled one below.
  const stdfs::path clip = write_media("clip.mp4", "no video");
  auto imported = import_asset_file(library->settings(), library->database(), library->metadata(),
                                    clip.string(), kSourceManualImport, {}, false);
  ASSERT_TRUE(imported);
  ASSERT_TRUE(wait_idle());
  const std::string id = imported->at("asset").at("id").get<std::string>();
  // Left open on purpose: each call appends false} or true} to complete the object.
  const std::string args = R"({"id":")" + id + R"(","deleteFile":true,"confirmed":)";
  {
    // Holding the permits keeps the scheduled task waiting while the deletion is asked for. They
    // are given back at the end of the block, and wait_idle then lets the task settle before its
    // status is read.
    auto permits = library->metadata().permits().try_acquire(2);
    ASSERT_TRUE(permits);
    library->metadata().schedule(id);
    EXPECT_EQ(invoke("asset_delete", args + "false}"), error("删除真实文件需要再次确认"));
  }
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(stored(id).status, kStatusUnreadable) << "the probe ran to its end";

  // Makes the confirmed deletion get past the confirmation and then be refused, so the
  // cancellation can be seen on a record that still exists.
  kavro::testing::write_file(clip, "changed since the import");
  {
    auto permits = library->metadata().permits().try_acquire(2);
    ASSERT_TRUE(permits);
    library->metadata().schedule(id);
    EXPECT_EQ(invoke("asset_delete", args + "true}"), error("原文件已变化，禁止删除"));
  }
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(stored(id).status, kStatusMetadataCancelled)
      << "a real deletion attempt stops the task, even when it is then refused";
  // Removing only the record needs no confirmation, and works although the file has changed; the
  // file itself stays on disk.
  EXPECT_EQ(
      invoke("asset_delete", R"({"id":")" + id + R"(","deleteFile":false,"confirmed":false})"),
      ok("null"));
  EXPECT_TRUE(stdfs::exists(clip));
}

TEST_F(AssetCommandsTest, edit_collections_query_and_file_answer_their_values) {
  const stdfs::path file = write_media("notes.txt", "preview me");
  auto imported = import_asset_file(library->settings(), library->database(), library->metadata(),
                                    file.string(), kSourceManualImport, {}, false);
  ASSERT_TRUE(imported);
  const std::string id = imported->at("asset").at("id").get<std::string>();

  EXPECT_EQ(invoke("asset_update",
                   R"({"id":")" + id + R"(","name":"renamed","tags":["t"],"favorite":true})"),
            ok("null"));
  // The refused edit must change nothing: the query below still finds the asset by its new name
  // and by tag t.
  EXPECT_EQ(
      invoke("asset_update", R"({"id":")" + id + R"(","name":" ","tags":[],"favorite":true})"),
      error("名称或标签过长"));

  auto collections = invoke("asset_collections", R"({"name":"set","assetIds":[")" + id + R"("]})");
  ASSERT_TRUE(collections.ok) << collections.json;
  // The collection's id is generated, so only the text around it is compared.
  EXPECT_TRUE(collections.json.starts_with(R"([{"id":")")) << collections.json;
  EXPECT_TRUE(collections.json.ends_with(R"(","name":"set"}])")) << collections.json;

  // REN finds "renamed", so the text match ignores ASCII case. The resolution of -1 does not shut
  // the asset out, as the total of 1 shows.
  auto page =
      invoke("asset_query", R"({"query":"REN","kind":"","source":"","tag":"t","sort":"name",)"
                            R"("offset":0,"limit":10,"advanced":{"resolution":-1}})");
  ASSERT_TRUE(page.ok) << page.json;
  EXPECT_TRUE(page.json.starts_with(R"({"items":[{"codec":null,)")) << page.json;
  EXPECT_TRUE(page.json.ends_with(R"(],"total":1})")) << page.json;
  EXPECT_FALSE(invoke("asset_query", R"({"query":"","kind":"","source":"","tag":"","sort":"",)"
                                     R"("offset":-1,"limit":10})")
                   .ok)
      << "the argument reader refuses a negative offset";

  EXPECT_EQ(invoke("asset_file", R"({"id":")" + id + R"(","action":"text"})"),
            ok(quoted("preview me")));
  EXPECT_EQ(invoke("asset_file", R"({"id":")" + id + R"(","action":"open"})"), ok(quoted("")));
  // Exactly one path was opened, so the text action before it did not reach the desktop.
  EXPECT_EQ(app.fake_desktop().opened_paths(), std::vector<stdfs::path>{file});

  // The choice is set before the command asks for it. The reply keeps the order of the picked
  // paths.
  app.fake_desktop().answer_files(std::vector<stdfs::path>{"/d/a.mp4", "/d/b.png"});
  EXPECT_EQ(invoke("asset_pick_files", "{}"), ok(R"(["/d/a.mp4","/d/b.png"])"));
}

} // namespace
} // namespace kavro::assets

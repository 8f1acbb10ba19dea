/*
 * Pins the command table as data: its names and modes, the stores its commands use, the order and
 * kinds of arguments, and the refusal texts of paths. The tests walk `command_table()` or look
 * rows up with `find_command` and compare them with literal lists, so a change to a row usually
 * needs the matching list here changed as well. They share no state and run no handler.
 */
#include "shell/commands/command_table.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace kavro::shell {
namespace {

TEST(CommandTable, holds_106_distinct_names_75_tasks_10_serial_and_21_inline) {
  std::set<std::string_view> names;
  std::size_t tasks = 0;
  std::set<std::string_view> serial;
  for (const CommandSpec& command : command_table()) {
    // `insert` reports false for a name already in the set, so a duplicate fails here under its
    // own name and not just as a wrong total below.
    EXPECT_TRUE(names.insert(command.name).second) << command.name;
    if (command.mode == ExecutionMode::task)
      ++tasks;
    if (command.mode == ExecutionMode::serial)
      serial.insert(command.name);
  }
  EXPECT_EQ(names.size(), kCommandCount);
  EXPECT_EQ(tasks, 75u);
  // The AI commands that wait on project locks and disks; the capability report's FFmpeg
  // inspection goes to the blocking pool instead, where it holds none of them up.
  EXPECT_EQ(serial, (std::set<std::string_view>{
                        "ai_list_projects", "ai_save_project", "ai_delete_project",
                        "ai_list_providers", "ai_save_provider", "ai_delete_provider",
                        "ai_service_preferences", "ai_save_service_preferences",
                        "ai_read_scene_image", "ai_restore_asset_revision"}));
  EXPECT_EQ(find_command("ai_capabilities")->mode, ExecutionMode::task);
  // Inline commands are not counted but left over: 106 - 75 - 10 = 21.
  EXPECT_EQ(kCommandCount - tasks - serial.size(), 21u);
}

// The dispatcher hands a job's turn to its task, whose registration ends it; a job of a second
// store would let that store go at the registration too. Each cancel waits in the store of the
// jobs it reaches. A resolve has its store to itself and its cancel, so that it still starts at
// once: nothing there holds it back, nor does any change of the download state.
TEST(CommandTable, the_jobs_a_cancel_reaches_are_tasks_of_the_one_store_the_cancel_waits_in) {
  using Names = std::set<std::string_view>;
  // `jobs` maps a store to the commands that start jobs in it, `acting` maps a store to the
  // commands that act on such jobs, and `resolve_store` takes whatever uses the resolve store,
  // with any kind of access.
  std::map<Store, Names> jobs;
  std::map<Store, Names> acting;
  Names resolve_store;
  for (const CommandSpec& command : command_table()) {
    // This loop has to come before the `continue` below: the cancel commands start no job
    // themselves and would otherwise never reach `acting`. Slots holding `Store::none` are skipped
    // there.
    for (const StoreUse& use : command.stores) {
      if (use.store == Store::resolve_requests)
        resolve_store.insert(command.name);
      if (use.store != Store::none && use.access == StoreAccess::acts_on_job)
        acting[use.store].insert(command.name);
    }
    if (!starts_job(command))
      continue;
    // Reading the first slot alone is enough, because the second is required to be empty just
    // below.
    jobs[command.stores[0].store].insert(command.name);
    EXPECT_EQ(command.mode, ExecutionMode::task) << command.name;
    EXPECT_EQ(command.stores[1].store, Store::none) << command.name;
  }
  // Comparing whole maps makes an extra job or an extra store fail as surely as a missing one.
  EXPECT_EQ(
      jobs,
      (std::map<Store, Names>{
          {Store::ai_studio,
           {"ai_generate_image", "ai_generate_speech", "ai_generate_video", "ai_render_project"}},
          {Store::resolve_requests, {"video_download_resolve"}},
      }));
  EXPECT_EQ(acting, (std::map<Store, Names>{
                        {Store::ai_studio, {"ai_cancel_job"}},
                        {Store::resolve_requests, {"video_download_cancel_resolve"}},
                    }));
  EXPECT_EQ(resolve_store, (Names{"video_download_resolve", "video_download_cancel_resolve"}));
}

TEST(CommandTable, names_are_7_to_31_bytes_and_none_has_8_or_30) {
  std::set<std::size_t> lengths;
  for (const CommandSpec& command : command_table())
    lengths.insert(command.name.size());
  // The set is ordered, so its first element is the shortest length and its last the longest.
  // `ai_chat` has 7 bytes and `reset_reconnected_local_capture` has 31, which makes them the names
  // at the two ends.
  EXPECT_EQ(*lengths.begin(), 7u);
  EXPECT_EQ(*lengths.rbegin(), 31u);
  EXPECT_FALSE(lengths.contains(8));
  EXPECT_FALSE(lengths.contains(30));
  EXPECT_NE(find_command("ai_chat"), nullptr);
  EXPECT_NE(find_command("reset_reconnected_local_capture"), nullptr);
}

TEST(CommandTable, finds_names_only_whole_and_with_their_exact_case) {
  for (const CommandSpec& command : command_table()) {
    // Compares addresses: the lookup must return the row inside the table, which is what lets
    // other tests compare `spec` pointers.
    EXPECT_EQ(find_command(command.name), &command);
  }
  // Near misses of real names: other case, one byte more or less, a space at either end, a hyphen
  // for the underscore. `asset_ge` has 8 bytes, a length no name has, and the long name with its
  // extra underscore has 32, one past the longest.
  for (const std::string_view name :
       {"App_Version", "APP_VERSION", "asset_gets", "asset_ge", "app_version ", " app_version", "",
        "reset_reconnected_local_capture_", "app-version"}) {
    EXPECT_EQ(find_command(name), nullptr) << name;
  }
  // The explicit length keeps the zero byte in the view. Without it the view would end before that
  // byte and be plain `ai_chat`, which is found.
  EXPECT_EQ(find_command(std::string_view("ai_chat\0", 8)), nullptr);
}

TEST(CommandTable, rows_keep_the_reading_order_and_kinds_of_their_arguments) {
  using K = ArgumentKind;
  // Arguments are listed in the order they are read. That order is part of the behaviour, since
  // the first argument that fails to read decides the error a caller gets.
  struct Expected {
    std::string_view command;
    std::vector<std::pair<std::string_view, ArgumentKind>> arguments;
  };
  const Expected cases[] = {
      {"asset_query",
       {{"query", K::text},
        {"kind", K::text},
        {"source", K::text},
        {"tag", K::text},
        {"sort", K::text},
        {"offset", K::u32},
        {"limit", K::u32},
        {"collection", K::optional_text},
        {"advanced", K::optional_json}}},
      {"upload_media_to_device",
       {{"deviceId", K::text},
        {"fileName", K::text},
        {"bytes", K::bytes},
        {"safeMediaName", K::optional_boolean}}},
      {"local_preview_offer",
       {{"deviceId", K::text},
        {"offer", K::text},
        {"focused", K::boolean},
        {"iceServers", K::ice_list}}},
      {"local_pointer_event",
       {{"deviceId", K::text},
        {"action", K::u8},
        {"x", K::u32},
        {"y", K::u32},
        {"width", K::u16},
        {"height", K::u16}}},
      {"development_verification", {{"accounts", K::u64}, {"groups", K::u64}}},
      {"ai_save_provider", {{"profile", K::record}, {"apiKey", K::text}}},
      {"publish_save", {{"tasks", K::json_list}}},
      {"app_version", {}},
  };
  for (const Expected& expected : cases) {
    const CommandSpec* command = find_command(expected.command);
    // Both assertions guard what follows: a missing row must not be dereferenced, and equal sizes
    // keep the index below within both lists. For `app_version` both lists are empty and the loop
    // does nothing.
    ASSERT_NE(command, nullptr) << expected.command;
    ASSERT_EQ(command->arguments.size(), expected.arguments.size()) << expected.command;
    for (std::size_t i = 0; i < expected.arguments.size(); ++i) {
      EXPECT_EQ(command->arguments[i].key, expected.arguments[i].first) << expected.command;
      EXPECT_EQ(command->arguments[i].kind, expected.arguments[i].second)
          << expected.command << " " << command->arguments[i].key;
    }
  }
  EXPECT_EQ(find_command("local_control_event")->arguments[1].record, "InputEvent");
}

TEST(CommandTable, every_record_argument_names_its_record) {
  std::size_t records = 0;
  for (const CommandSpec& command : command_table()) {
    for (const ArgumentSpec& argument : command.arguments) {
      // Comparing the two conditions checks both directions at once: a record argument has a
      // record name, and an argument of another kind has none.
      EXPECT_EQ(argument.kind == ArgumentKind::record, !argument.record.empty())
          << command.name << " " << argument.key;
      if (argument.kind == ArgumentKind::record)
        ++records;
    }
  }
  EXPECT_EQ(records, 6u);
}

// The table is the guard of the page's paths and file names: each argument of those kinds
// answers its own text for one that cannot name a file, and only they carry such a text.
TEST(CommandTable, every_path_and_file_name_argument_carries_its_refusal_text) {
  using K = ArgumentKind;
  // Pairs rather than command names, because `save_tool_file_to_directory` has two such arguments,
  // a folder and a file name.
  std::set<std::pair<std::string_view, std::string_view>> naming;
  for (const CommandSpec& command : command_table()) {
    for (const ArgumentSpec& argument : command.arguments) {
      const bool names_a_file = argument.kind == K::path || argument.kind == K::file_name;
      EXPECT_EQ(names_a_file, !argument.refusal.empty()) << command.name << " " << argument.key;
      if (names_a_file)
        naming.emplace(command.name, argument.key);
    }
  }
  // The check in the loop would not notice an argument that lost both its path kind and its
  // refusal text, for instance by becoming plain text. This list would, as the pair would be
  // missing.
  EXPECT_EQ(naming, (std::set<std::pair<std::string_view, std::string_view>>{
                        {"copy_check_export", "folder"},
                        {"install_apk_to_device", "apkPath"},
                        {"list_local_device_files", "path"},
                        {"query_local_device_file_info", "path"},
                        {"read_local_device_image", "path"},
                        {"save_tool_file", "fileName"},
                        {"save_tool_file_to_directory", "directory"},
                        {"save_tool_file_to_directory", "fileName"},
                    }));
}

} // namespace
} // namespace kavro::shell

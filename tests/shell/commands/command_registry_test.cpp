/*
 * Checks that a command registry takes a handler only when it agrees with the command's row in the
 * table. The tests call `add` on a registry of their own and then compare the returned status, the
 * registry's `status()` and what `registered()` and `find()` give back. The last test lets the
 * shell module register itself and holds the result against the table. Nothing here dispatches a
 * command, so the handlers count by their signatures, not by what they return.
 */
#include "shell/commands/command_registry.hpp"
#include "shell/commands/shell_commands.hpp"

#include <gtest/gtest.h>
#include <set>
#include <string>

namespace kavro::shell {
namespace {

namespace asio = boost::asio;

Result<std::string> text_result() {
  return std::string("x");
}
// The awaitable return type is what makes this a task handler. The parameter goes unread, but its
// type has to fit the text list that `asset_get` declares as `ids`.
asio::awaitable<Result<std::string>> text_task(std::vector<std::string>) {
  co_return "x";
}

TEST(CommandRegistry, refuses_handlers_that_differ_from_the_table) {
  CommandRegistry registry;
  struct Case {
    std::string what;
    Status added;
  };
  // The adds run while this array is built, in order and against the one registry. The message
  // checks below pick cases by index (4, 7, 10 and 11), so a new case belongs at the end, or those
  // indexes must move with it.
  const Case cases[] = {
      {"unknown name", registry.add("no_such_command", text_result)},
      {"wrong case", registry.add("App_Version", text_result)},
      {"inline handler for a task",
       registry.add(
           "asset_get", [](std::vector<std::string>) { return text_result(); },
           arg<std::vector<std::string>>("ids"))},
      {"task handler for an inline command",
       registry.add("app_version",
                    []() -> asio::awaitable<Result<std::string>> { co_return "x"; })},
      {"task handler for a serial command",
       registry.add("ai_list_projects",
                    []() -> asio::awaitable<Result<std::string>> { co_return "x"; })},
      {"argument missing",
       registry.add(
           "asset_file", [](std::string) { return text_result(); }, arg<std::string>("id"))},
      {"argument too many",
       registry.add(
           "app_version", [](std::string) { return text_result(); }, arg<std::string>("target"))},
      {"wrong key", registry.add("asset_get", text_task, arg<std::vector<std::string>>("Ids"))},
      {"wrong kind",
       registry.add(
           "asset_transfers", [](std::uint64_t, std::uint32_t) { return text_result(); },
           arg<std::uint64_t>("offset"), arg<std::uint32_t>("limit"))},
      {"optional where required",
       registry.add(
           "open_kavro_external", [](std::optional<std::string>) { return text_result(); },
           arg<std::optional<std::string>>("target"))},
      // A job that never tells of its registration would hold every later cancel to its end.
      {"job without its registration",
       registry.add(
           "ai_render_project",
           [](std::string, std::string) -> asio::awaitable<Result<std::string>> { co_return "x"; },
           arg<std::string>("jobId"), arg<std::string>("projectId"))},
      {"registration where no job starts",
       registry.add(
           "ai_chat",
           [](JobRegistration, std::string, std::string,
              std::string) -> asio::awaitable<Result<std::string>> { co_return "x"; },
           arg<std::string>("providerId"), arg<std::string>("system"), arg<std::string>("prompt"))},
  };
  for (const Case& c : cases)
    EXPECT_FALSE(c.added) << c.what;
  // A refused add must leave no entry behind, even where the command itself exists, as `asset_get`
  // and `app_version` do.
  EXPECT_TRUE(registry.registered().empty());
  EXPECT_EQ(cases[4].added.error().message,
            "command ai_list_projects runs serially, its handler a task");
  // Only the case of the key differs here, the kind being a text list on both sides, so the key
  // alone is enough to refuse. The message counts arguments from 1.
  EXPECT_EQ(cases[7].added.error().message,
            "command asset_get reads argument 1 as `ids`: text list, its handler as `Ids`: text "
            "list");
  EXPECT_EQ(cases[10].added.error().message,
            "command ai_render_project starts a job, its handler takes no job registration");
  EXPECT_EQ(cases[11].added.error().message,
            "command ai_chat starts no job, its handler takes a job registration");
}

TEST(CommandRegistry, refuses_a_second_handler_for_the_same_command) {
  CommandRegistry registry;
  ASSERT_TRUE(registry.add("asset_get", text_task, arg<std::vector<std::string>>("ids")));
  const Status again = registry.add("asset_get", text_task, arg<std::vector<std::string>>("ids"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "command asset_get is registered twice");
  ASSERT_EQ(registry.registered().size(), 1u);
  // The entry points at the table's own row, not at a copy, so the pointers can be compared.
  EXPECT_EQ(registry.find("asset_get")->spec, find_command("asset_get"));
  // `asset_file` has a row in the table but no handler here: `find` answers for registrations, not
  // for the table.
  EXPECT_EQ(registry.find("asset_file"), nullptr);
}

// A module registers its commands as a flat list: the registry keeps the first failure for the
// module to give, and the commands after it are still checked and registered.
TEST(CommandRegistry, keeps_the_first_failure_of_a_list_of_adds) {
  CommandRegistry registry;
  EXPECT_TRUE(registry.status());
  const Status first = registry.add("no_such_command", text_result);
  registry.add("asset_get", text_task, arg<std::vector<std::string>>("ids"));
  // This add fails too, as a duplicate, and must not replace the failure already kept.
  registry.add("asset_get", text_task, arg<std::vector<std::string>>("ids"));
  ASSERT_FALSE(first);
  ASSERT_FALSE(registry.status());
  EXPECT_EQ(registry.status().error().message, first.error().message);
  ASSERT_EQ(registry.registered().size(), 1u);
  EXPECT_EQ(registry.find("asset_get")->spec, find_command("asset_get"));
}

// Every module's registration lands here as it is built; what is registered must be the table's
// rows of those modules, in their modes, and nothing else.
TEST(CommandRegistry, the_registered_commands_are_exactly_the_table_rows_of_the_built_modules) {
  CommandRegistry registry;
  ASSERT_TRUE(register_shell_commands(registry));
  // Another module's registration has to be called above and its name added here together; one
  // without the other makes the two sets differ.
  const std::set<std::string_view> built_modules = {"shell"};

  std::set<std::string_view> registered;
  for (const RegisteredCommand* command : registry.registered()) {
    registered.insert(command->spec->name);
    EXPECT_EQ(command->spec, find_command(command->spec->name));
    // With the check after it, this says that a command has exactly one of the two callables.
    // Serial commands belong with the inline ones: both use `run_inline`.
    EXPECT_EQ(static_cast<bool>(command->run_task), command->spec->mode == ExecutionMode::task)
        << command->spec->name;
    EXPECT_EQ(static_cast<bool>(command->run_inline), command->spec->mode != ExecutionMode::task)
        << command->spec->name;
  }
  std::set<std::string_view> expected;
  for (const CommandSpec& command : command_table()) {
    if (built_modules.contains(command.module))
      expected.insert(command.name);
  }
  EXPECT_EQ(registered, expected);
  // The comparison above would still pass if a row and its registration vanished together; the
  // fixed count would not.
  EXPECT_EQ(registered.size(), 8u);
}

} // namespace
} // namespace kavro::shell

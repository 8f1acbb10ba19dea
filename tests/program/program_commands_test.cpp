// The whole program's registration against the command table: a row without a handler would
// answer the front end "Command X not found", so every row must have one, of the row's mode.
#include "host/capture/host_context.hpp"
#include "local/local_context.hpp"
#include "mirror/control_execution.hpp"
#include "mirror/text_injection.hpp"
#include "program/program_commands.hpp"
#include "shell/commands/command_table.hpp"
#include "tests/core/async/support.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace kavro::program {
namespace {

TEST(ProgramCommands, every_row_of_the_command_table_has_a_handler_of_its_mode) {
  shell::CommandRegistry registry;
  const auto registered = register_program_commands(registry);
  ASSERT_TRUE(registered) << registered.error().message;

  std::vector<std::string> unhandled;
  for (const shell::CommandSpec& row : shell::command_table()) {
    const shell::RegisteredCommand* command = registry.find(row.name);
    if (command == nullptr) {
      unhandled.emplace_back(row.name);
      continue;
    }
    EXPECT_EQ(command->spec, &row);
    const bool task = row.mode == shell::ExecutionMode::task;
    EXPECT_EQ(static_cast<bool>(command->run_task), task) << row.name;
    EXPECT_EQ(static_cast<bool>(command->run_inline), !task) << row.name;
  }
  EXPECT_EQ(unhandled, std::vector<std::string>{});
  EXPECT_EQ(shell::command_table().size(), shell::kCommandCount);
  EXPECT_EQ(registry.registered().size(), 106u);
}

// Every phone's control session does its socket I/O on the interactive thread, the cloud viewers'
// and the preview's alike: on the shared runtime a touch would wait behind bulk work (downloads,
// renders) that has nothing to do with it.
TEST(ProgramCommands, every_control_session_of_the_program_runs_on_the_interactive_thread) {
  EXPECT_EQ(
      async::testing::thread_name_of(program_host_context().control_sessions().home().executor()),
      "kavro-interact");
  EXPECT_EQ(
      async::testing::thread_name_of(program_local_context().control_sessions().home().executor()),
      "kavro-interact");
}

} // namespace
} // namespace kavro::program

/*
 * Checks the command table against the toolbox module from two sides. One test registers the
 * commands with test devices and looks up each toolbox row's name in the registry. The other only
 * reads table rows, comparing the refusal text of chosen arguments with the constants from the
 * toolbox headers, so no handler runs in it.
 */
#include "shell/commands/command_registry.hpp"
#include "tests/device/local_devices_support.hpp"
#include "toolbox/detail/apk_install.hpp"
#include "toolbox/detail/device_files.hpp"
#include "toolbox/detail/tool_files.hpp"
#include "toolbox/toolbox_commands.hpp"

#include <gtest/gtest.h>
#include <string_view>

namespace kavro::toolbox {
namespace {

TEST(ToolboxCommands, every_toolbox_row_of_the_table_is_served) {
  shell::CommandRegistry registry;
  auto registered = register_toolbox_commands(registry, device::testing::test_local_devices());
  ASSERT_TRUE(registered) << registered.error().message;
  std::size_t rows = 0;
  for (const auto& spec : shell::command_table()) {
    if (spec.module != "toolbox")
      continue;
    ++rows;
    EXPECT_NE(registry.find(spec.name), nullptr) << spec.name;
  }
  // The loop alone would miss a command registered without a toolbox row, so the registry's size
  // is held to the same number. Adding a toolbox command means raising both counts.
  EXPECT_EQ(rows, 24u);
  EXPECT_EQ(registry.registered().size(), 24u);
}

// The table refuses a path or file name that cannot name a file before the handler runs, with
// the text the handler gives for one that leads nowhere.
TEST(ToolboxCommands, the_table_refuses_paths_and_names_with_the_toolbox_texts) {
  struct Case {
    std::string_view command;
    std::size_t argument;
    std::string_view text;
  };
  const Case cases[] = {
      {"install_apk_to_device", 1, kApkMissing},
      {"list_local_device_files", 1, kInvalidDeviceFilePath},
      {"query_local_device_file_info", 1, kInvalidDeviceFilePath},
      {"read_local_device_image", 1, kInvalidDeviceImagePath},
      {"save_tool_file", 0, kInvalidFileName},
      {"save_tool_file_to_directory", 0, kInvalidSaveFolder},
      {"save_tool_file_to_directory", 1, kInvalidFileName},
  };
  for (const Case& c : cases) {
    const shell::CommandSpec* row = shell::find_command(c.command);
    ASSERT_NE(row, nullptr) << c.command;
    // Stops the test before the subscripts below could read past the row's arguments.
    ASSERT_LT(c.argument, row->arguments.size()) << c.command;
    EXPECT_EQ(row->arguments[c.argument].refusal, c.text)
        << c.command << " " << row->arguments[c.argument].key;
  }
}

} // namespace
} // namespace kavro::toolbox

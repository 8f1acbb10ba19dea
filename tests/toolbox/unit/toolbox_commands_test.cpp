#include "shell/commands/command_registry.hpp"
#include "tests/device/local_devices_support.hpp"
#include "toolbox/toolbox_commands.hpp"

#include <gtest/gtest.h>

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
  EXPECT_EQ(rows, 24u);
  EXPECT_EQ(registry.registered().size(), 24u);
}

} // namespace
} // namespace kavro::toolbox

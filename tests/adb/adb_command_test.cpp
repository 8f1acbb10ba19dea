/*
 * Tests how adb commands are built: which program, port arguments and environment they get, and
 * which requests are refused with which message. The tests inspect the command or its error and do
 * not run adb. Each that needs an endpoint makes its own temporary folder, and those that look up
 * a serial use a fresh registry.
 */
#include "adb/adb_command.hpp"
#include "adb/private_adb.hpp"
#include "adb/transport_registry.hpp"
#include "tests/adb/adb_test_support.hpp"

#include <gtest/gtest.h>

namespace kavro::adb {
namespace {

using testing::EndpointFolder;

TEST(AdbCommand, runs_the_endpoint_adb_against_the_chosen_port_with_the_child_environment) {
  EndpointFolder folder;
  // Set before the command is built, so that expect_adb_environment can tell withheld variables
  // from the harmless one that must pass.
  testing::LeakyParentEnvironment parent;
  auto command = adb_command_for_port(folder.endpoint(), 5038);
  ASSERT_TRUE(command) << command.error().message;
  EXPECT_EQ(command->program, folder.adb());
  // These are the four words that the scripted adb skips with its "shift 4".
  EXPECT_EQ(command->args, (std::vector<std::string>{"-H", "127.0.0.1", "-P", "5038"}));
  EXPECT_FALSE(command->kill_on_drop);
  auto environment = command->environment.resolve();
  ASSERT_TRUE(environment);
  testing::expect_adb_environment(*environment, folder.endpoint(), 5038);
}

TEST(AdbCommand, refuses_ports_other_than_the_two_servers) {
  EndpointFolder folder;
  // 5039 lies directly beside the accepted 5038, so a check that is off by one would show.
  for (std::uint16_t port : {0, 5036, 5039, 5555}) {
    auto command = adb_command_for_port(folder.endpoint(), port);
    ASSERT_FALSE(command) << port;
    EXPECT_EQ(command.error().message, "Unsupported ADB transport");
  }
}

TEST(AdbCommand, only_the_packaged_adb_may_be_requested) {
  EndpointFolder folder;
  TransportRegistry registry;
  // With the serial registered, only the requested program can be the reason for the refusal
  // below.
  ASSERT_TRUE(registry.register_device_transport("packaged-only", 5038));
  auto other =
      endpoint_adb_command(folder.endpoint(), registry, testing::kRealAdb, "packaged-only", {});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message, "Only packaged Kavro ADB is permitted");

  // The same file written differently is the packaged adb.
  const auto spelled = folder.adb().parent_path() / "." / folder.adb().filename();
  auto same = endpoint_adb_command(folder.endpoint(), registry, spelled, "packaged-only", {});
  ASSERT_TRUE(same) << same.error().message;
  // The last argument is the port, so this also shows that the registered server was chosen.
  EXPECT_EQ(same->args.back(), "5038");
}

TEST(AdbCommand, a_serial_goes_to_its_registered_server_and_an_unknown_one_is_refused) {
  EndpointFolder folder;
  TransportRegistry registry;
  // This serial is well formed but the registry is still empty, so the lookup is what fails.
  auto unknown =
      endpoint_adb_command(folder.endpoint(), registry, folder.adb(), "never-discovered", {});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "No discovered ADB transport for device");

  // This serial is not registered either; the different message shows that its form is checked
  // before the lookup.
  auto invalid = endpoint_adb_command(folder.endpoint(), registry, folder.adb(), "two words", {});
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message, "Invalid ADB serial");

  ASSERT_TRUE(registry.register_device_transport("discovered-on-private", 5038));
  auto command =
      endpoint_adb_command(folder.endpoint(), registry, folder.adb(), "discovered-on-private", {});
  ASSERT_TRUE(command) << command.error().message;
  // The serial is the runner's to add.
  EXPECT_EQ(command->args, (std::vector<std::string>{"-H", "127.0.0.1", "-P", "5038"}));
}

TEST(AdbCommand, without_an_endpoint_nothing_is_built) {
  // No endpoint is ever set on this object, and its notice does nothing and reports success, so
  // the error can only come from building the command.
  PrivateAdb unset(4, [](std::string_view) -> Status { return {}; });
  auto command = packaged_adb_command(unset, testing::kRealAdb, std::nullopt);
  ASSERT_FALSE(command);
  EXPECT_EQ(command.error().message, "Kavro ADB endpoint is uninitialized");
}

} // namespace
} // namespace kavro::adb

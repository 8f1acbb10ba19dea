#include "adb/adb_command.hpp"
#include "adb/transport_registry.hpp"
#include "tests/adb/adb_test_support.hpp"
#include "tests/support/test_private_adb.hpp"

#include <cstdlib>
#include <gtest/gtest.h>

namespace kavro::adb {
namespace {

using kavro::testing::test_private_adb;

using testing::EndpointFolder;

TEST(AdbCommand, runs_the_endpoint_adb_against_the_chosen_port_with_the_child_environment) {
  EndpointFolder folder;
  testing::LeakyParentEnvironment parent;
  auto command = adb_command_for_port(folder.endpoint(), 5038);
  ASSERT_TRUE(command) << command.error().message;
  EXPECT_EQ(command->program, folder.adb());
  EXPECT_EQ(command->args, (std::vector<std::string>{"-H", "127.0.0.1", "-P", "5038"}));
  EXPECT_FALSE(command->kill_on_drop);
  auto environment = command->environment.resolve();
  ASSERT_TRUE(environment);
  testing::expect_adb_environment(*environment, folder.endpoint(), 5038);
}

TEST(AdbCommand, refuses_ports_other_than_the_two_servers) {
  EndpointFolder folder;
  for (std::uint16_t port : {0, 5036, 5039, 5555}) {
    auto command = adb_command_for_port(folder.endpoint(), port);
    ASSERT_FALSE(command) << port;
    EXPECT_EQ(command.error().message, "Unsupported ADB transport");
  }
}

TEST(AdbCommand, only_the_packaged_adb_may_be_requested) {
  EndpointFolder folder;
  ASSERT_TRUE(test_private_adb().transports().register_device_transport("packaged-only", 5038));
  auto other = endpoint_adb_command(folder.endpoint(), test_private_adb().transports(),
                                    testing::kRealAdb, "packaged-only", {});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message, "Only packaged Kavro ADB is permitted");

  // The same file written differently is the packaged adb.
  const auto spelled = folder.adb().parent_path() / "." / folder.adb().filename();
  auto same = endpoint_adb_command(folder.endpoint(), test_private_adb().transports(), spelled,
                                   "packaged-only", {});
  ASSERT_TRUE(same) << same.error().message;
  EXPECT_EQ(same->args.back(), "5038");
}

TEST(AdbCommand, a_serial_goes_to_its_registered_server_and_an_unknown_one_is_refused) {
  EndpointFolder folder;
  auto unknown = endpoint_adb_command(folder.endpoint(), test_private_adb().transports(),
                                      folder.adb(), "never-discovered", {});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "No discovered ADB transport for device");

  auto invalid = endpoint_adb_command(folder.endpoint(), test_private_adb().transports(),
                                      folder.adb(), "two words", {});
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message, "Invalid ADB serial");

  ASSERT_TRUE(
      test_private_adb().transports().register_device_transport("discovered-on-private", 5038));
  auto command = endpoint_adb_command(folder.endpoint(), test_private_adb().transports(),
                                      folder.adb(), "discovered-on-private", {});
  ASSERT_TRUE(command) << command.error().message;
  // The serial is the runner's to add.
  EXPECT_EQ(command->args, (std::vector<std::string>{"-H", "127.0.0.1", "-P", "5038"}));
}

TEST(AdbCommand, without_an_endpoint_nothing_is_built) {
  // In a fresh process: other cases of this program may set the process's endpoint.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto command = packaged_adb_command(test_private_adb(), testing::kRealAdb, std::nullopt);
        std::exit(!command && command.error().message == "Kavro ADB endpoint is uninitialized" ? 0
                                                                                               : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace kavro::adb

#include "adb/private_server.hpp"
#include "tests/adb/server/server_fixture.hpp"

#include <filesystem>
#include <gtest/gtest.h>

namespace kavro::adb {
namespace {

using namespace std::chrono_literals;

using testing::Listener;

class PrivateServer : public ::testing::Test {
protected:
  void SetUp() override { KAVRO_REQUIRE_PRIVATE_NETWORK(); }
  testing::EndpointFolder folder;
};

bool eventually_exists(const std::filesystem::path& path) {
  return async::testing::eventually([&] { return std::filesystem::exists(path); });
}

TEST_F(PrivateServer, starts_adb_as_a_foreground_server_on_5038_with_the_child_environment) {
  testing::LeakyParentEnvironment parent;
  folder.stall(); // the stand-in stays up like a server
  auto server = spawn_private_adb_server(folder.endpoint());
  ASSERT_TRUE(server) << server.error().message;
  // Spawning returns before the child has written its files, so wait for the .pid file before
  // reading its arguments and environment.
  ASSERT_TRUE(eventually_exists(folder.adb().string() + ".pid"));
  EXPECT_EQ(folder.last_argv(), (std::vector<std::string>{"-L", "tcp:5038", "server", "nodaemon"}));
  testing::expect_adb_environment(folder.last_environment(), folder.endpoint(), 5038);
  // Its standard streams go nowhere.
  for (const char* stream : {"0", "1", "2"}) {
    const auto link = "/proc/" + std::to_string(server->pid()) + "/fd/" + stream;
    EXPECT_EQ(std::filesystem::read_symlink(link), "/dev/null") << stream;
  }

  // The outer result says whether the child could be checked, the inner one whether it runs.
  auto running = child_still_running(*server);
  ASSERT_TRUE(running);
  EXPECT_TRUE(*running);
  // Copied first, because the handle is replaced on the next line and could no longer give the
  // pid.
  const pid_t pid = server->pid();
  *server = process::Child(); // dropping the handle ends the server
  EXPECT_TRUE(async::testing::eventually([&] { return testing::process_gone(pid); }));
}

TEST_F(PrivateServer, a_taken_port_fails_with_the_bind_error_and_starts_nothing) {
  // Holds the port so that the spawn has to fail; the missing .pid file below shows that adb was
  // not run.
  Listener other(5038);
  auto server = spawn_private_adb_server(folder.endpoint());
  ASSERT_FALSE(server);
  EXPECT_EQ(server.error().message, "Address already in use");
  EXPECT_FALSE(std::filesystem::exists(folder.adb().string() + ".pid"));
}

TEST_F(PrivateServer, terminate_child_and_wait_ends_a_running_child_and_accepts_an_ended_one) {
  folder.stall();
  auto server = spawn_private_adb_server(folder.endpoint());
  ASSERT_TRUE(server) << server.error().message;
  auto status =
      async::testing::block_on(async::default_runtime(), terminate_child_and_wait(*server));
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_TRUE(status->signaled);
  auto running = child_still_running(*server);
  ASSERT_TRUE(running);
  EXPECT_FALSE(*running);
  auto again =
      async::testing::block_on(async::default_runtime(), terminate_child_and_wait(*server));
  ASSERT_TRUE(again) << again.error().message;
  // A second call on the ended child gives the first call's status again, so callers need not
  // check first whether it still runs.
  EXPECT_EQ(*again, *status);
}

TEST_F(PrivateServer, needs_the_process_endpoint) {
  PrivateAdb unset(4, [](std::string_view) -> Status { return {}; });
  auto server = spawn_private_adb_server(unset);
  ASSERT_FALSE(server);
  EXPECT_EQ(server.error().message, "Kavro ADB endpoint is uninitialized");
}

} // namespace
} // namespace kavro::adb

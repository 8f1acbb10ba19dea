/*
 * Checks which adb server port a command is given when no serial names one, and when a port counts
 * as answering. Listeners opened by the tests play the servers on 5037, the system one, and 5038,
 * the private one. A PortProbe replaces the lookup of listener owners, so the tests can pretend
 * that a listener belongs to another user or that the socket tables cannot be read. The ports are
 * fixed, so the tests are skipped outside a network namespace of their own.
 */
#include "adb/adb_command.hpp"
#include "adb/device_list.hpp"
#include "tests/adb/server/server_fixture.hpp"
#include "tests/support/test_private_adb.hpp"
#include "tests/support/waiting.hpp"

#include <gtest/gtest.h>

namespace kavro::adb {
namespace {

using kavro::testing::test_private_adb;

using namespace std::chrono_literals;

using testing::Listener;

class PortChoice : public ::testing::Test {
protected:
  // The macro skips from within SetUp, and googletest then leaves out the test body, so no fixed
  // port is bound on a shared network.
  void SetUp() override { KAVRO_REQUIRE_PRIVATE_NETWORK(); }

  // The server port the command for no serial talks to, or the error.
  std::string chosen(const PortProbe& probe = {}) {
    auto command = endpoint_adb_command(folder.endpoint(), test_private_adb().transports(),
                                        folder.adb(), std::nullopt, probe);
    if (!command)
      return command.error().message;
    // The arguments begin with -H, the address, -P and the port, so index 3 is the port.
    return command->args.at(3);
  }

  testing::EndpointFolder folder;
};

TEST_F(PortChoice, prefers_the_private_server_then_a_system_server) {
  EXPECT_EQ(chosen(), "No active ADB endpoint");
  {
    // The scope closes both listeners at its end, so the check after it sees the private server
    // alone.
    Listener system(5037);
    EXPECT_EQ(chosen(), "5037");
    Listener private_server(5038);
    // Both ports listen now, and the answer moves from 5037 to 5038.
    EXPECT_EQ(chosen(), "5038");
  }
  Listener private_server(5038);
  EXPECT_EQ(chosen(), "5038");
}

TEST_F(PortChoice, a_listener_of_another_user_is_no_adb_server) {
  Listener system(5037);
  EXPECT_EQ(chosen(testing::foreign_on(5037)), "No active ADB endpoint");
  auto command = adb_command_for_port(folder.endpoint(), 5037, testing::foreign_on(5037));
  ASSERT_FALSE(command);
  EXPECT_EQ(command.error().message, "System ADB server is not already running");

  // With both ports listening, the one owned by the other user is passed over, even when it is the
  // preferred 5038.
  Listener private_server(5038);
  EXPECT_EQ(chosen(testing::foreign_on(5037)), "5038");
  EXPECT_EQ(chosen(testing::foreign_on(5038)), "5037");
}

TEST_F(PortChoice, the_system_port_needs_a_server_answering_now) {
  testing::LeakyParentEnvironment parent;
  // Nothing listens yet, so the system port is refused; the same call succeeds once the listener
  // below is up.
  auto refused = adb_command_for_port(folder.endpoint(), 5037);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "System ADB server is not already running");
  Listener system(5037);
  auto command = adb_command_for_port(folder.endpoint(), 5037);
  ASSERT_TRUE(command) << command.error().message;
  auto environment = command->environment.resolve();
  ASSERT_TRUE(environment);
  testing::expect_adb_environment(*environment, folder.endpoint(), 5037);
}

TEST_F(PortChoice, listener_owners_cover_every_address_that_takes_loopback_connections) {
  // An optional holding an empty list: the tables were read and nobody listens. An empty optional
  // would instead mean that they could not be read.
  const std::optional<std::vector<uid_t>> kNobody(std::in_place);
  EXPECT_EQ(loopback_listener_owners(5037), kNobody);
  EXPECT_FALSE(adb_port_answers(5037));
  const std::optional<std::vector<uid_t>> mine(std::in_place, 1, ::geteuid());
  {
    Listener loopback(5037, "127.0.0.1");
    EXPECT_EQ(loopback_listener_owners(5037), mine);
    EXPECT_TRUE(adb_port_answers(5037));
    // The port still accepts connections, so the refusal rests on the owner alone.
    EXPECT_FALSE(adb_port_answers(5037, testing::foreign_on(5037)));
  }
  {
    Listener wildcard(5037, "0.0.0.0");
    EXPECT_EQ(loopback_listener_owners(5037), mine);
  }
  {
    Listener dual_stack(5037, "::");
    EXPECT_EQ(loopback_listener_owners(5037), mine);
    EXPECT_TRUE(adb_port_answers(5037));
  }
  {
    // Neither takes a connection to 127.0.0.1.
    Listener other_loopback(5037, "127.0.0.2");
    Listener v6_loopback(5038, "::1");
    EXPECT_EQ(loopback_listener_owners(5037), kNobody);
    EXPECT_EQ(loopback_listener_owners(5038), kNobody);
  }
}

// Without the socket tables nobody's listener can be told from ours: an accepting port answers,
// and the log hears of it once however often the ports are probed.
TEST_F(PortChoice, without_socket_tables_an_accepting_port_answers_and_the_log_hears_once) {
  testing::NoticeLines notes;
  const PortProbe probe = testing::without_socket_tables(notes.notice);
  EXPECT_FALSE(adb_port_answers(5037, probe));
  EXPECT_TRUE(notes.written().empty()) << "nothing accepted, so nothing went unchecked";
  {
    Listener system(5037);
    EXPECT_TRUE(adb_port_answers(5037, probe));
    EXPECT_TRUE(adb_port_answers(5037, probe));
    // Choosing a port probes 5037 as well, making this at least the third accepted probe, yet one
    // line is expected below.
    EXPECT_EQ(chosen(probe), "5037");
  }
  EXPECT_EQ(notes.written(),
            std::vector<std::string>{std::string(kUncheckedOwnershipLine) + "5037"});

  // A write that failed (no runtime root yet, a full queue) is tried again by the next probe.
  int attempts = 0;
  UncheckedOwnershipNotice refusing([&](std::string_view) -> Status {
    ++attempts;
    // The first write fails and the second succeeds. Of three probes the third therefore writes
    // nothing, which gives two attempts.
    return attempts == 1 ? fail(std::string("queue full")) : Status{};
  });
  Listener system(5037);
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(adb_port_answers(5037, testing::without_socket_tables(refusing)));
  EXPECT_EQ(attempts, 2);
}

TEST_F(PortChoice, a_device_list_of_the_system_server_needs_one_running) {
  AdbCommandBroker broker(4);
  auto listed = async::testing::block_on(
      async::default_runtime(),
      list_adb_devices(broker, folder.endpoint_result(),
                       AdbClient{&test_private_adb(), folder.adb(), kavro::testing::kGenerousLimit},
                       5037));
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().text(), "adb failed: System ADB server is not already running");
  EXPECT_FALSE(std::filesystem::exists(folder.adb().string() + ".pid")) << "adb was started";
}

} // namespace
} // namespace kavro::adb

// The restart of the private ADB server: only the server this program holds is stopped.
#include "adb/adb_command.hpp"
#include "core/process/spawn.hpp"
#include "tests/adb/server/server_fixture.hpp"
#include "tests/peers/phonesim/adb_host.hpp"
#include "toolbox/detail/power_actions.hpp"

#include <atomic>
#include <gtest/gtest.h>

namespace kavro::toolbox {
namespace {

using namespace std::chrono_literals;
namespace adbt = adb::testing;

// The tests use the fixed ports 5037 and 5038, which is why they need a network of their own. Each
// test gets a fresh lock that holds no server at first.
class ToolboxRestart : public ::testing::Test {
protected:
  void SetUp() override {
    KAVRO_REQUIRE_PRIVATE_NETWORK();
    if (!std::filesystem::exists(adbt::kRealAdb))
      GTEST_SKIP() << "adb is not installed";
  }
  // This runs after a skipped SetUp as well, when the lock still holds no server.
  void TearDown() override { adbt::stop_held_server(lock); }

  // Each call uses the fixture's one lock, so a second restart finds the server that the first one
  // left in it.
  Result<std::string> restart(const adbt::EndpointFolder& on, adb::SupervisionOptions options) {
    return adbt::block_on(async::default_runtime(),
                          restart_local_adb_server(on.endpoint(), lock, std::move(options)));
  }

  // Reads the pid while the state is locked and gives -1 when no server is held. The coroutine
  // takes the lock as a parameter, not a capture, so its frame does not depend on the lambda
  // object.
  pid_t held() {
    return adbt::block_on(async::default_runtime(),
                          [](adb::PrivateAdbLock& lock) -> boost::asio::awaitable<pid_t> {
                            auto state = co_await lock.lock();
                            co_return state->server ? state->server->pid() : -1;
                          }(lock));
  }

  // Asks for a real reply to host:version, as an open port alone does not show that an adb server
  // is behind it.
  static bool answers(std::uint16_t port) {
    return phonesim::host_request(port, "host:version", 2s).has_value();
  }

  // Declared before the lock, so it is destroyed after it.
  adbt::EndpointFolder real{true};
  adb::PrivateAdbLock lock;
};

TEST_F(ToolboxRestart, replaces_the_held_server_with_a_new_one_on_5038) {
  // Nothing is held yet, so this first restart is a plain start and supplies the server that the
  // second one has to replace.
  auto first = restart(real, {});
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(*first, kAdbServerRestarted);
  const pid_t old_server = held();
  ASSERT_GT(old_server, 0);
  ASSERT_TRUE(answers(5038));

  auto second = restart(real, {});
  ASSERT_TRUE(second) << second.error().message;
  const pid_t new_server = held();
  EXPECT_GT(new_server, 0);
  // A new pid alone would also fit an old server left running, so the end of the old process is
  // checked separately.
  EXPECT_NE(new_server, old_server);
  EXPECT_TRUE(adbt::process_gone(old_server));
  EXPECT_TRUE(answers(5038));
}

TEST_F(ToolboxRestart, leaves_a_system_server_on_5037_running_and_starts_nothing) {
  // With nodaemon the server stays in the spawned process instead of forking away, so the child
  // handle refers to the server itself and can be used to check and end it.
  process::Command system{.program = adbt::kRealAdb,
                          .args = {"-L", "tcp:5037", "server", "nodaemon"},
                          .stdout_mode = process::OutputMode::null,
                          .stderr_mode = process::ErrorOutputMode::null};
  adb::apply_adb_environment(real.endpoint(), system, 5037);
  auto running = process::spawn(std::move(system));
  ASSERT_TRUE(running);
  // The restart must find 5037 already answering; asked too early, it would see no system server
  // and start its own on 5038.
  ASSERT_TRUE(async::testing::eventually([] { return answers(5037); }));

  auto restarted = restart(real, {});
  ASSERT_TRUE(restarted) << restarted.error().message;
  EXPECT_EQ(*restarted, kAdbServerRestarted);
  EXPECT_EQ(held(), -1);
  EXPECT_FALSE(answers(5038));
  EXPECT_TRUE(*adb::child_still_running(*running));
  // The lock never held this server, so TearDown would not stop it and the test has to.
  adbt::block_on(async::default_runtime(), adb::terminate_child_and_wait(*running));
}

TEST_F(ToolboxRestart, a_new_server_that_never_answers_is_stopped_after_its_attempts) {
  adbt::EndpointFolder silent;
  silent.stall();
  // The short pause only cuts the waiting between probes; the number of attempts stays the
  // default.
  auto failed = restart(silent, adb::SupervisionOptions{.readiness_pause = 1ms});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, adb::kPrivateAdbNotReady);
  EXPECT_EQ(held(), -1);
  EXPECT_TRUE(silent.last_process_gone());
}

TEST_F(ToolboxRestart, waits_for_the_new_server_through_exactly_forty_failed_probes) {
  // The stand-in never listens: every probe of 5038 is a failed one, counted as it is made.
  std::atomic<int> probes_5038{0};
  std::atomic<int> probes_other{0};
  adb::SupervisionOptions options{.readiness_pause = 1ms};
  // Counts by port and then passes on the real probe's answer, so the outcome is unchanged. The
  // counters are captured by reference, which holds because restart blocks until the work is done.
  options.probe.accepts = [&](std::uint16_t port, std::chrono::milliseconds limit) {
    (port == 5038 ? probes_5038 : probes_other)++;
    return adb::loopback_port_accepts(port, limit);
  };
  adbt::EndpointFolder silent;
  silent.stall();
  auto failed = restart(silent, options);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, adb::kPrivateAdbNotReady);
  EXPECT_EQ(probes_5038.load(), 40);
  EXPECT_EQ(probes_other.load(), 1) << "5037 is asked once, before the start";
  EXPECT_EQ(held(), -1);
  EXPECT_TRUE(silent.last_process_gone());
}

} // namespace
} // namespace kavro::toolbox

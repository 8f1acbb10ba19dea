#include "adb/adb_command.hpp"
#include "adb/private_server.hpp"
#include "adb/supervision.hpp"
#include "core/process/spawn.hpp"
#include "tests/adb/server/server_fixture.hpp"
#include "tests/peers/phonesim/adb_host.hpp"
#include "tests/support/waiting.hpp"

#include <gtest/gtest.h>
#include <signal.h>

namespace kavro::adb {
namespace {

using namespace std::chrono_literals;

using testing::Listener;

class Supervision : public ::testing::Test {
protected:
  void SetUp() override {
    KAVRO_REQUIRE_PRIVATE_NETWORK();
    if (!std::filesystem::exists(testing::kRealAdb))
      GTEST_SKIP() << "adb is not installed";
  }

  // The next case must find 5038 free: the server is stopped and waited for, not just dropped.
  void TearDown() override { testing::stop_held_server(lock); }

  Status ensure(const testing::EndpointFolder& on, SupervisionOptions options = {}) {
    return testing::block_on(async::default_runtime(),
                             ensure_private_adb_server(on.endpoint(), lock, std::move(options)));
  }
  Status ensure(SupervisionOptions options = {}) { return ensure(real, std::move(options)); }

  // The process id of the held server, or -1 when none is held.
  pid_t held() {
    return testing::block_on(async::default_runtime(),
                             [](PrivateAdbLock& lock) -> boost::asio::awaitable<pid_t> {
                               auto state = co_await lock.lock();
                               co_return state->server ? state->server->pid() : -1;
                             }(lock));
  }

  // Whether the held server still runs, as its handle sees it.
  bool held_running() {
    return testing::block_on(async::default_runtime(),
                             [](PrivateAdbLock& lock) -> boost::asio::awaitable<bool> {
                               auto state = co_await lock.lock();
                               if (!state->server)
                                 co_return false;
                               auto running = child_still_running(*state->server);
                               co_return running&&* running;
                             }(lock));
  }

  static bool server_answers(std::uint16_t port) {
    return phonesim::host_request(port, "host:version", 2s).has_value();
  }

  testing::EndpointFolder real{true};
  PrivateAdbLock lock;
};

TEST_F(Supervision, starts_the_private_server_on_5038_and_keeps_it) {
  ASSERT_TRUE(ensure()) << "ensure failed";
  const pid_t first = held();
  ASSERT_GT(first, 0);
  EXPECT_TRUE(server_answers(5038));
  // Its keys are kept inside the endpoint folder.
  EXPECT_TRUE(std::filesystem::exists(real.endpoint().root / "profile/.android/adbkey"));

  auto again = ensure();
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(held(), first);
}

TEST_F(Supervision, restarts_the_server_right_after_it_was_killed) {
  ASSERT_TRUE(ensure());
  const pid_t first = held();
  // Connections it served leave port 5038 in TIME_WAIT, which must not stop the new server.
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(server_answers(5038));
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_TRUE(async::testing::eventually([&] { return !held_running(); }));
  auto restarted = ensure();
  ASSERT_TRUE(restarted) << restarted.error().message;
  EXPECT_NE(held(), first);
  EXPECT_TRUE(server_answers(5038));
  EXPECT_TRUE(testing::process_gone(first));
}

TEST_F(Supervision, replaces_a_held_server_that_has_ended_or_stopped_answering) {
  ASSERT_TRUE(ensure());
  const pid_t first = held();
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_TRUE(async::testing::eventually([&] { return !server_answers(5038); }));
  ASSERT_TRUE(ensure());
  EXPECT_NE(held(), first);

  // A held process that runs but does not answer on 5038 is killed and replaced.
  testing::block_on(
      async::default_runtime(), [](PrivateAdbLock& lock) -> boost::asio::awaitable<void> {
        auto state = co_await lock.lock();
        state->server.reset();
        auto deaf = process::spawn(process::Command{.program = "/bin/sleep", .args = {"30"}});
        EXPECT_TRUE(deaf.has_value());
        state->server = std::move(*deaf);
      }(lock));
  const pid_t deaf = held();
  ASSERT_TRUE(async::testing::eventually([&] { return !server_answers(5038); }));
  ASSERT_TRUE(ensure());
  // Killed on the spot; reaped as soon as the kill lands, which a busy machine may delay.
  EXPECT_TRUE(async::testing::eventually([&] { return testing::process_gone(deaf); }));
  EXPECT_TRUE(server_answers(5038));
}

TEST_F(Supervision, accepts_a_system_server_that_already_answers_on_5037) {
  process::Command system{.program = testing::kRealAdb,
                          .args = {"-L", "tcp:5037", "server", "nodaemon"},
                          .stdout_mode = process::OutputMode::null,
                          .stderr_mode = process::ErrorOutputMode::null};
  apply_adb_environment(real.endpoint(), system, 5037);
  auto running = process::spawn(std::move(system));
  ASSERT_TRUE(running);
  ASSERT_TRUE(async::testing::eventually([] { return server_answers(5037); }));

  ASSERT_TRUE(ensure());
  EXPECT_EQ(held(), -1) << "a private server was started";
  EXPECT_FALSE(server_answers(5038));

  // Another user's server on 5037 is not taken: the private one starts.
  ASSERT_TRUE(ensure(SupervisionOptions{.probe = testing::foreign_on(5037)}));
  EXPECT_GT(held(), 0);
  EXPECT_TRUE(server_answers(5038));
  // Gone before the next case looks at 5037.
  testing::block_on(async::default_runtime(), terminate_child_and_wait(*running));
}

// Where the socket tables cannot be read, the private server still becomes ready: its port
// accepting is the answer, and the log says once that nobody's ownership was checked.
TEST_F(Supervision, starts_the_private_server_where_the_socket_tables_cannot_be_read) {
  testing::NoticeLines notes;
  auto started = ensure(SupervisionOptions{.probe = testing::without_socket_tables(notes.notice)});
  ASSERT_TRUE(started) << started.error().message;
  const pid_t first = held();
  EXPECT_GT(first, 0);
  EXPECT_TRUE(server_answers(5038));
  ASSERT_TRUE(ensure(SupervisionOptions{.probe = testing::without_socket_tables(notes.notice)}));
  EXPECT_EQ(held(), first);
  EXPECT_EQ(notes.written(),
            std::vector<std::string>{std::string(kUncheckedOwnershipLine) + "5038"});
}

TEST_F(Supervision, another_programs_listener_on_5038_is_reported_with_the_bind_error) {
  Listener foreign(5038);
  auto refused = ensure(SupervisionOptions{.probe = testing::foreign_on(5038)});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Address already in use");
  EXPECT_EQ(held(), -1);
}

TEST_F(Supervision, an_adb_that_exits_at_once_fails_without_waiting_for_every_attempt) {
  testing::EndpointFolder broken; // the stand-in refuses a server command and exits
  // Every attempt would take minutes; ending before they are spent shows the exit ended the wait.
  constexpr auto kPause = 50ms;
  const SupervisionOptions options{.readiness_attempts =
                                       static_cast<int>(kavro::testing::kGenerousLimit / kPause),
                                   .readiness_pause = kPause};
  const auto started = std::chrono::steady_clock::now();
  auto failed = ensure(broken, options);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "Kavro private ADB exited before becoming ready");
  EXPECT_LT(std::chrono::steady_clock::now() - started,
            options.readiness_attempts * options.readiness_pause);
  EXPECT_EQ(held(), -1);
}

TEST_F(Supervision, a_server_that_never_answers_is_stopped) {
  testing::EndpointFolder silent;
  silent.stall();
  auto failed =
      ensure(silent, SupervisionOptions{.readiness_attempts = 3, .readiness_pause = 10ms});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "Kavro private ADB did not become ready");
  EXPECT_EQ(held(), -1);
  EXPECT_TRUE(silent.last_process_gone());
}

TEST_F(Supervision, needs_the_process_endpoint) {
  PrivateAdb unset(4, [](std::string_view) -> Status { return {}; });
  auto failed = testing::block_on(async::default_runtime(), ensure_private_adb_server(unset));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "Kavro ADB endpoint is uninitialized");
}

} // namespace
} // namespace kavro::adb

// The host acceptance self-test against the real adb on the private port and the fake cloud.
#include "adb/packaged_endpoint.hpp"
#include "adb/port_probe.hpp"
#include "adb/private_server.hpp"
#include "adb/supervision.hpp"
#include "cloud/host_acceptance.hpp"
#include "cloud/host_config.hpp"
#include "cloud/saved_login.hpp"
#include "core/async/runtime.hpp"
#include "core/async/task.hpp"
#include "core/fs/write_in_place.hpp"
#include "shell/runtime_root.hpp"
#include "tests/adb/adb_test_support.hpp"
#include "tests/core/async/support.hpp"
#include "tests/core/process/spawn_hold.hpp"
#include "tests/host/capture/host_context_fixture.hpp"
#include "tests/peers/cloud/cloud_routes.hpp"
#include "tests/peers/cloud/fake_cloud.hpp"
#include "tests/peers/cloud/test_ca.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/fake_app_handle.hpp"
#include "tests/support/network_namespace.hpp"
#include "tests/support/temp_folder.hpp"
#include "tests/support/test_private_adb.hpp"
#include "tests/support/thread_gate.hpp"
#include "tests/support/waiting.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <optional>

namespace kavro::cloud {
namespace {

using async::testing::block_on;

constexpr std::string_view kAcceptanceToken = "acceptance-operator-token";

// Each case runs in a process and a network namespace of its own.
class HostAcceptanceTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (!kavro::testing::only_loopback_network())
      GTEST_SKIP() << "binds port 5038: run it through scripts/netns-run";
    ::setenv("XDG_CONFIG_HOME", (temp_ / "config-home").c_str(), 1);
    ASSERT_TRUE(shell::runtime_root_slot().set(temp_ / "root"));
    std::filesystem::create_directories(temp_ / "root/adb");
    ASSERT_TRUE(adb::initialize_packaged_adb_endpoint(
        temp_ / "root/adb", kavro::testing::vendor_dir() / "platform-tools/adb", adb()));
    std::filesystem::create_directories(temp_ / "ca");
    ca_ = peers::make_test_ca(temp_ / "ca");
    cloud_.emplace(peers::FakeCloudOptions{"configured-credential",
                                           peers::CloudTls{ca_.server_certificate, ca_.server_key}},
                   routes_);
    // The signaling connection verifies against the system's store, which this names.
    ::setenv("SSL_CERT_FILE", ca_.ca_certificate.c_str(), 1);
    // As in the program, the device runtime holds a ready private server before the run; the
    // run uses it and leaves it running.
    if (hold_server_) {
      auto ready = block_on(runtime_, adb::ensure_private_adb_server(adb()));
      ASSERT_TRUE(ready) << ready.error().message;
    }
  }

  // The test program's private adb, which the shared host context runs through.
  static adb::PrivateAdb& adb() { return kavro::testing::test_private_adb(); }

  HostAcceptanceOptions options() {
    HostAcceptanceOptions out;
    out.server_url = "https://127.0.0.1:" + std::to_string(cloud_->port());
    out.signaling_url = cloud_->url();
    out.client.environment_proxy = false;
    out.client.ca_file = ca_.ca_certificate;
    out.signaling.connection.origin = cloud_->url();
    const auto scrcpy = temp_ / "scrcpy-server";
    out.scrcpy_server_path = [scrcpy]() -> Result<std::filesystem::path> { return scrcpy; };
    out.settle = std::chrono::milliseconds(0);
    // The connection and the adb server's answers are slow on a loaded machine; a case that
    // checks a limit sets its own.
    out.adb_reply_limit = kavro::testing::kGenerousLimit;
    out.polls = static_cast<int>(kavro::testing::kGenerousLimit / out.poll_interval);
    return out;
  }
  Status run_acceptance(HostAcceptanceOptions given) {
    return block_on(runtime_, run_host_acceptance(app_, host::testing::shared_test_host_context(),
                                                  std::move(given)));
  }
  void configure(std::string server_ws) {
    auto config = build_host_config(std::move(server_ws), "host-0", "configured-credential");
    ASSERT_TRUE(config);
    ASSERT_TRUE(save_host_config(*config, temp_ / "root/config/host-config.json"));
  }
  // Whether work handed to `runtime` runs while the run, spawned there, waits where the test holds
  // it: the run holds no thread of the runtime meanwhile.
  static bool runs_beside(async::Runtime& runtime) {
    // Shared: when the thread is held, the work runs only after this has answered.
    auto ran = std::make_shared<std::atomic<bool>>(false);
    boost::asio::post(runtime.executor(), [ran] { *ran = true; });
    return kavro::testing::eventually([&] { return ran->load(); });
  }

  // The server the device runtime holds is still the one that runs: the run left it alone.
  bool held_server_left() {
    auto guard = block_on(runtime_, adb().lock().lock());
    if (!guard->server)
      return false;
    auto running = adb::child_still_running(*guard->server);
    return running && *running;
  }

  // False: the device runtime holds no server when the run starts.
  bool hold_server_ = true;
  kavro::testing::TempFolder temp_;
  peers::TestCa ca_;
  std::shared_ptr<peers::CloudRoutes> routes_ =
      std::make_shared<peers::CloudRoutes>(std::string(kAcceptanceToken));
  std::optional<peers::FakeCloud> cloud_;
  kavro::testing::FakeAppHandle app_;
  async::Runtime runtime_;
};

TEST_F(HostAcceptanceTest, a_configured_host_passes_without_any_request) {
  configure(cloud_->url());
  auto passed = run_acceptance(options());
  EXPECT_TRUE(passed) << passed.error().message;
  EXPECT_TRUE(routes_->all_requests().empty());
  EXPECT_TRUE(held_server_left());
}

// The run holds the private-ADB lock while it asks whether the server the device runtime holds
// answers; that probe waits up to its limit, and no thread of the runtime waits with it.
TEST_F(HostAcceptanceTest, the_held_servers_probe_holds_no_runtime_thread) {
  configure(cloud_->url());
  kavro::testing::ThreadGate probing;
  adb::PortProbe held;
  held.accepts = [&probing](std::uint16_t port, std::chrono::milliseconds limit) {
    probing.pass();
    return adb::loopback_port_accepts(port, limit);
  };
  adb::testing::probe_ports_with(adb(), held);
  async::Runtime one{{.threads = 1, .thread_name = "acceptance"}};
  auto run = async::spawn(
      one, run_host_acceptance(app_, host::testing::shared_test_host_context(), options()));
  ASSERT_TRUE(probing.wait_arrived(1, kavro::testing::kHang)) << "the held server was not probed";
  EXPECT_TRUE(runs_beside(one)) << "the runtime's thread waited for the probe";
  probing.open();
  auto passed = block_on(one, run.join());
  ASSERT_TRUE(passed);
  EXPECT_TRUE(*passed) << passed->error().message;
  adb::testing::probe_ports_with(adb(), {});
  EXPECT_TRUE(held_server_left());
}

TEST_F(HostAcceptanceTest, a_saved_login_registers_and_passes) {
  ASSERT_TRUE(save_login_session(R"({"access_token":"acceptance-operator-token"})"));
  routes_->script(peers::kTokenRoute, {200, {}, R"({"other":1})"});
  auto passed = run_acceptance(options());
  EXPECT_TRUE(passed) << passed.error().message;
  const auto token = routes_->requests(peers::kTokenRoute);
  ASSERT_EQ(token.size(), 1u);
  EXPECT_EQ(token[0].authorization, "Bearer acceptance-operator-token");
  const auto registered = routes_->requests(peers::kRegisterRoute);
  ASSERT_EQ(registered.size(), 1u);
  EXPECT_TRUE(registered[0].body.ends_with(R"(,"registration_token":null})")) << registered[0].body;
  EXPECT_NE(registered[0].body.find(R"("name":"Kavro independent Host")"), std::string::npos);
  auto config = load_host_config(temp_ / "root/config/host-config.json");
  ASSERT_TRUE(config && *config);
  EXPECT_EQ((*config)->server_ws, cloud_->url());
  EXPECT_TRUE(held_server_left());
}

TEST_F(HostAcceptanceTest, stops_at_what_is_missing_or_foreign) {
  auto no_login = run_acceptance(options());
  ASSERT_FALSE(no_login);
  EXPECT_EQ(no_login.error().message, kLoginRequired);
  EXPECT_FALSE(std::filesystem::exists(temp_ / "root/config/host-config.json"));

  configure(cloud_->url() + "/");
  auto foreign = run_acceptance(options());
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().message, kForeignHostUrl);
  EXPECT_TRUE(cloud_->upgrades().empty());
  EXPECT_TRUE(held_server_left());
}

TEST_F(HostAcceptanceTest, another_process_status_file_is_not_a_connection) {
  // The cloud refuses this host's credential, so only the stale file from another pid is there.
  configure(cloud_->url());
  routes_->set_host_credential("another-credential");
  std::filesystem::create_directories(temp_ / "root/adb/host/logs");
  kavro::testing::write_file(temp_ / "root/adb/host/logs/signaling-connected.json",
                             R"({"connected":true,"deviceDiscovery":true,"pid":1,"server":"x"})");
  auto given = options();
  given.polls = 4;
  given.poll_interval = std::chrono::milliseconds(50);
  auto outcome = run_acceptance(std::move(given));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message, kSignalingDidNotConnect);
  EXPECT_TRUE(held_server_left());
}

// Without a server held by the device runtime the run starts its own and stops just that one;
// a listener of another program on the private port is refused, never taken for a server.
class HostAcceptanceWithoutHeldServer : public HostAcceptanceTest {
protected:
  HostAcceptanceWithoutHeldServer() { hold_server_ = false; }
};

TEST_F(HostAcceptanceWithoutHeldServer, the_run_starts_a_server_of_its_own_and_stops_it) {
  configure(cloud_->url());
  // The run's own wait before it asks the server it has just started.
  auto given = options();
  given.settle = HostAcceptanceOptions{}.settle;
  auto passed = run_acceptance(std::move(given));
  EXPECT_TRUE(passed) << passed.error().message;
  auto endpoint = adb::packaged_adb_endpoint(adb());
  ASSERT_TRUE(endpoint);
  EXPECT_FALSE(adb::adb_port_answers((*endpoint)->port, adb().probe()));
  EXPECT_FALSE(block_on(runtime_, adb().lock().lock())->server);
}

// Starting the run's own server waits for the spawner while the private-ADB lock is held, and no
// thread of the runtime waits with it.
TEST_F(HostAcceptanceWithoutHeldServer, the_servers_start_holds_no_runtime_thread) {
  configure(cloud_->url());
  async::Runtime one{{.threads = 1, .thread_name = "acceptance"}};
  std::optional<process::testing::SpawnHold> starting(std::in_place, [](const process::Command& c) {
    return std::find(c.args.begin(), c.args.end(), "nodaemon") != c.args.end();
  });
  // The run's own wait before it asks the server it has just started.
  auto given = options();
  given.settle = HostAcceptanceOptions{}.settle;
  auto run = async::spawn(
      one, run_host_acceptance(app_, host::testing::shared_test_host_context(), std::move(given)));
  ASSERT_TRUE(kavro::testing::eventually([&] { return starting->held() == 1; }))
      << "the run started no server";
  EXPECT_TRUE(runs_beside(one)) << "the runtime's thread waited for the server's start";
  starting.reset();
  auto passed = block_on(one, run.join());
  ASSERT_TRUE(passed);
  EXPECT_TRUE(*passed) << passed->error().message;
  EXPECT_FALSE(block_on(runtime_, adb().lock().lock())->server);
}

TEST_F(HostAcceptanceWithoutHeldServer, a_foreign_listener_on_the_private_port_is_a_bind_error) {
  configure(cloud_->url());
  auto endpoint = adb::packaged_adb_endpoint(adb());
  ASSERT_TRUE(endpoint);
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor foreign(
      io, boost::asio::ip::tcp::endpoint((*endpoint)->address, (*endpoint)->port));
  auto outcome = run_acceptance(options());
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message, std::strerror(EADDRINUSE));
  EXPECT_TRUE(cloud_->upgrades().empty());
}

} // namespace
} // namespace kavro::cloud

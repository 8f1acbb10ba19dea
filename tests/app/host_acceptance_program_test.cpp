// The installed program's host self-test against the fake cloud at the built-in address: the
// test's own mount namespace maps the built-in host to loopback in /etc/hosts and trusts the test
// CA through the system bundle, so the program runs exactly as shipped, with no test switch.

#include "cloud/host_config.hpp"
#include "cloud/saved_login.hpp"
#include "shell/runtime_root.hpp"
#include "tests/app/desktop_fixture.hpp"
#include "tests/app/devtools_page.hpp"
#include "tests/peers/cloud/cloud_routes.hpp"
#include "tests/peers/cloud/fake_cloud.hpp"
#include "tests/peers/cloud/test_ca.hpp"
#include "tests/support/network_namespace.hpp"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/mount.h>

namespace kavro::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kBuiltInCloudHost = "cloud.kavro.invalid";
constexpr std::string_view kBuiltInSignaling = "wss://cloud.kavro.invalid/api/v1/ws/host";
constexpr std::string_view kSystemCaBundle = "/etc/ssl/certs/ca-certificates.crt";
constexpr std::string_view kOperatorToken = "program-operator-token";

// A user namespace of this test's own maps root to another user: /etc can be covered here
// without touching the machine's files.
bool in_own_user_namespace() {
  std::ifstream map("/proc/self/uid_map");
  std::string inside;
  std::string outside;
  std::string count;
  map >> inside >> outside >> count;
  return !(inside == "0" && outside == "0" && count == "4294967295");
}

bool cover_file(const std::filesystem::path& with, std::string_view target) {
  return ::mount(with.c_str(), std::string(target).c_str(), nullptr, MS_BIND, nullptr) == 0;
}

class HostAcceptanceProgram : public DesktopTest {
protected:
  void SetUp() override {
    if (!only_loopback_network() || !in_own_user_namespace())
      GTEST_SKIP() << "covers /etc/hosts and binds port 443: run it through tests/app/gui-run";
    DesktopTest::SetUp();
    environment["KAVRO_SELF_TEST_DELAY_MS"] = "300";
    const auto scrcpy = program.parent_path() / "vendor/scrcpy/scrcpy-server";
    std::filesystem::create_directories(scrcpy.parent_path());
    write_file(scrcpy, "scrcpy server placeholder: no phone is asked for in these runs");

    const auto hosts = temp / "hosts";
    write_file(hosts, "127.0.0.1 localhost\n127.0.0.1 " + std::string(kBuiltInCloudHost) + "\n");
    ASSERT_TRUE(cover_file(hosts, "/etc/hosts"));
    std::filesystem::create_directories(temp / "ca");
    ca_ = peers::make_test_ca(temp / "ca");
    const auto bundle = temp / "ca-bundle.crt";
    write_file(bundle,
               read_file(std::string(kSystemCaBundle)) + "\n" + read_file(ca_.ca_certificate));
    ASSERT_TRUE(cover_file(bundle, kSystemCaBundle));
    cloud_.emplace(peers::FakeCloudOptions{"configured-credential",
                                           peers::CloudTls{ca_.server_certificate, ca_.server_key}},
                   routes_, 443);

    // The sealed files are made the way the program opens them: the same key folders and runtime
    // root.
    ::setenv("HOME", environment["HOME"].c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", environment["XDG_CONFIG_HOME"].c_str(), 1);
    ::setenv("XDG_DATA_HOME", environment["XDG_DATA_HOME"].c_str(), 1);
    ASSERT_TRUE(shell::runtime_root_slot().set(runtime_root));
  }

  void configure(std::string server_ws) {
    auto config = cloud::build_host_config(std::move(server_ws), "host-0", "configured-credential");
    ASSERT_TRUE(config) << config.error().message;
    ASSERT_TRUE(cloud::save_host_config(*config, runtime_root / "config/host-config.json"));
  }

  // The report of the run with its exit code, once the program has ended by itself.
  std::string acceptance_run() {
    auto run = start({"--host-zero-acceptance"});
    EXPECT_EQ(run->wait_exit(), 0);
    EXPECT_TRUE(eventually_seen([] { return reap_and_list_children().empty(); }))
        << "a child of the run is left";
    pid_ = run->pid();
    return has_log_file("host-acceptance.json") ? log_file("host-acceptance.json") : "(none)";
  }
  std::string report(std::string_view error) const {
    return R"({"deviceDiscovery":false,"error":)" +
           (error.empty() ? std::string("null") : "\"" + std::string(error) + "\"") +
           R"(,"passed":)" + (error.empty() ? "true" : "false") + R"(,"pid":)" +
           std::to_string(pid_) + "}";
  }

  peers::TestCa ca_;
  std::shared_ptr<peers::CloudRoutes> routes_ =
      std::make_shared<peers::CloudRoutes>(std::string(kOperatorToken));
  std::optional<peers::FakeCloud> cloud_;
  pid_t pid_ = 0;
};

TEST_F(HostAcceptanceProgram, a_configured_host_connects_and_passes_without_any_request) {
  configure(std::string(kBuiltInSignaling));
  const std::string outcome = acceptance_run();
  EXPECT_EQ(outcome, report(""));
  EXPECT_TRUE(routes_->requests(peers::kTokenRoute).empty());
  EXPECT_TRUE(routes_->requests(peers::kRegisterRoute).empty());
  const auto upgrades = cloud_->upgrades();
  ASSERT_FALSE(upgrades.empty());
  EXPECT_TRUE(upgrades.front().accepted);
  EXPECT_EQ(upgrades.front().target, "/api/v1/ws/host");
}

TEST_F(HostAcceptanceProgram, a_saved_login_registers_the_host_and_passes) {
  ASSERT_TRUE(cloud::save_login_session(R"({"access_token":"program-operator-token"})"));
  const std::string outcome = acceptance_run();
  EXPECT_EQ(outcome, report(""));
  const auto token = routes_->requests(peers::kTokenRoute);
  ASSERT_EQ(token.size(), 1u);
  EXPECT_EQ(token[0].authorization, "Bearer program-operator-token");
  EXPECT_EQ(routes_->requests(peers::kRegisterRoute).size(), 1u);
  auto config = cloud::load_host_config(runtime_root / "config/host-config.json");
  ASSERT_TRUE(config && *config);
  EXPECT_EQ((*config)->server_ws, kBuiltInSignaling);
}

TEST_F(HostAcceptanceProgram, stops_at_a_foreign_signaling_address_before_any_connection) {
  configure(std::string(kBuiltInSignaling) + "/");
  const std::string outcome = acceptance_run();
  EXPECT_EQ(outcome, report("Non-Kavro Host URL rejected"));
  EXPECT_TRUE(cloud_->upgrades().empty());
  EXPECT_TRUE(routes_->requests(peers::kRegisterRoute).empty());
}

TEST_F(HostAcceptanceProgram, another_process_status_file_is_no_connection) {
  configure(std::string(kBuiltInSignaling));
  // The cloud refuses this host's credential: only the stale file of another pid says connected.
  routes_->set_host_credential("another-credential");
  std::filesystem::create_directories(runtime_root / "adb/host/logs");
  write_file(runtime_root / "adb/host/logs/signaling-connected.json",
             R"({"connected":true,"deviceDiscovery":true,"pid":1,"server":"x"})");
  const std::string outcome = acceptance_run();
  EXPECT_EQ(outcome, report("Kavro Host signaling did not connect"));
}

// As a new user would: the page registers this PC twice (the second registration restarts the
// host service, so the first connection ends), and after a restart the program connects again
// at start-up with the saved configuration.
TEST_F(HostAcceptanceProgram, the_page_registers_the_host_and_it_connects_again_after_a_restart) {
  const std::string registration =
      R"({"serverUrl":"https://cloud.kavro.invalid","registrationToken":")" + std::string(40, 'r') +
      R"(","hostName":"Studio PC"})";
  auto run = start();
  ASSERT_TRUE(wait_until_ready()) << "the page never became ready";
  {
    DevToolsPage page(kDebuggingPort);
    EXPECT_EQ(page.call("configure_usb_host", registration), R"(ok "host-1")");
    const auto first = cloud_->wait_upgrades(1);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_TRUE(first[0].accepted);
    EXPECT_EQ(page.call("configure_usb_host", registration), R"(ok "host-2")");
    const auto second = cloud_->wait_upgrades(2);
    ASSERT_EQ(second.size(), 2u);
    EXPECT_TRUE(second[1].accepted);
    EXPECT_TRUE(cloud_->wait_ended(0));
  }
  EXPECT_EQ(routes_->requests(peers::kRegisterRoute).size(), 2u);
  run->terminate();

  auto again = start();
  const auto upgrades = cloud_->wait_upgrades(3);
  ASSERT_EQ(upgrades.size(), 3u);
  EXPECT_TRUE(upgrades[2].accepted);
  EXPECT_EQ(routes_->requests(peers::kRegisterRoute).size(), 2u);
  again->terminate();
}

// A configuration edited by hand into something unreadable does not stop the program; its start-up
// reports it where the operator looks.
TEST_F(HostAcceptanceProgram, a_malformed_configuration_is_reported_in_the_runtime_error_log) {
  std::filesystem::create_directories(runtime_root / "config");
  write_file(runtime_root / "config/host-config.json", R"({"server_ws":"x"})");
  auto run = start();
  const std::string expected =
      std::string(cloud::kHostConfigInvalidPrefix) + "missing field `host_id` at line 1 column 17";
  EXPECT_TRUE(eventually_seen([&] { return log_file("device-runtime-error.txt") == expected; }))
      << log_file("device-runtime-error.txt");
  EXPECT_TRUE(run->running());
  EXPECT_TRUE(cloud_->upgrades().empty());
  run->terminate();
}

} // namespace
} // namespace kavro::testing

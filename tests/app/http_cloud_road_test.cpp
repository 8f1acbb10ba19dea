// A development build whose profile names a cloud service on plain http on this machine, run
// end to end against the fake cloud there: the page registers the PC, the host connects over ws,
// connects again after a restart and serves a plugged phone, and the self-test registers and
// passes against the same service.
#include "cloud/host_config.hpp"
#include "cloud/saved_login.hpp"
#include "shell/runtime_root.hpp"
#include "tests/app/desktop_fixture.hpp"
#include "tests/app/devtools_page.hpp"
#include "tests/peers/cloud/cloud_routes.hpp"
#include "tests/peers/cloud/fake_cloud.hpp"
#include "tests/peers/phonesim/phonesim.hpp"
#include "tests/peers/phonesim/scrcpy_server.hpp"
#include "tests/support/network_namespace.hpp"

#include <cstdlib>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

// Its own namespace: the app cases are compiled in batches, and its constants share names with
// other cases'.
namespace kavro::testing::http_road {
namespace {

// What the build's profile names (tests/app/CMakeLists.txt).
constexpr std::uint16_t kCloudPort = 8080;
constexpr std::string_view kServer = "http://127.0.0.1:8080";
constexpr std::string_view kSignaling = "ws://127.0.0.1:8080/api/v1/ws/host";
constexpr std::string_view kOperatorToken = "http-operator-token";
constexpr std::uint16_t kPrivateAdbPort = 5038;

class HttpCloudRoad : public DesktopTest {
protected:
  std::filesystem::path built_program() const override {
    return program_path().parent_path() / "kavro-http-cloud";
  }

  void SetUp() override {
    if (!only_loopback_network())
      GTEST_SKIP() << "binds the profile's fixed port: run it through tests/app/gui-run";
    DesktopTest::SetUp();
    environment["KAVRO_SELF_TEST_DELAY_MS"] = "300";
    std::filesystem::create_directories(program.parent_path() / "vendor/scrcpy");
    write_file(program.parent_path() / "vendor/scrcpy/scrcpy-server", "PK a stand-in");
    cloud_.emplace(peers::FakeCloudOptions{"no-credential-before-a-registration", std::nullopt},
                   routes_, kCloudPort);
  }

  std::string configured_signaling() const {
    auto config = cloud::load_host_config(runtime_root / "config/host-config.json");
    return config && *config ? (*config)->server_ws : "(none)";
  }

  std::shared_ptr<peers::CloudRoutes> routes_ =
      std::make_shared<peers::CloudRoutes>(std::string(kOperatorToken));
  std::optional<peers::FakeCloud> cloud_;
};

TEST_F(HttpCloudRoad, registers_connects_again_after_a_restart_and_serves_a_plugged_phone) {
  auto started = phonesim::Device::start({});
  ASSERT_TRUE(started) << started.error().message;
  auto phone = std::move(*started);
  auto server = phonesim::scrcpy::ScrcpyServer::install(*phone);
  std::filesystem::create_directories(runtime_root);
  write_file(runtime_root / "local-device-map.json",
             nlohmann::json{{"dev-phone", phone->emulator_serial()}}.dump());

  auto run = start();
  ASSERT_TRUE(wait_until_ready()) << "the page never became ready";
  {
    DevToolsPage page(kDebuggingPort);
    const std::string registration = R"({"serverUrl":")" + std::string(kServer) +
                                     R"(","registrationToken":")" + std::string(40, 'r') +
                                     R"(","hostName":"Dev PC"})";
    EXPECT_EQ(page.call("configure_usb_host", registration), R"(ok "host-1")");
  }
  EXPECT_EQ(configured_signaling(), kSignaling);
  const auto first = cloud_->wait_upgrades(1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_TRUE(first[0].accepted);
  EXPECT_EQ(first[0].target, "/api/v1/ws/host");
  run->terminate();

  // The next start connects with the saved configuration, and its device runtime goes on to
  // the USB tracker: a plugged phone takes touches.
  run = start();
  const auto again = cloud_->wait_upgrades(2);
  ASSERT_EQ(again.size(), 2u);
  EXPECT_TRUE(again[1].accepted);
  ASSERT_TRUE(wait_until_ready()) << "the page never became ready";
  ASSERT_TRUE(
      eventually_seen([&] { return phone->register_emulator(kPrivateAdbPort).has_value(); }));
  ASSERT_TRUE(
      phonesim::wait_for_device_state(kPrivateAdbPort, phone->emulator_serial(), "device", kHang));
  DevToolsPage page(kDebuggingPort);
  // The status scan discovers the phone's transport, as the page's device list does.
  std::string status;
  ASSERT_TRUE(eventually_seen([&] {
    status = page.call("local_usb_status_fast", "{}");
    if (!status.starts_with("ok "))
      return false;
    for (const auto& device :
         nlohmann::json::parse(status.substr(3)).value("devices", nlohmann::json::array())) {
      if (device.value("serial", "") == phone->emulator_serial())
        return device.value("state", "") == "device";
    }
    return false;
  })) << status;
  const std::string touch =
      R"({"deviceId":"dev-phone","action":0,"x":5,"y":6,"width":100,"height":200})";
  std::string answer;
  EXPECT_TRUE(eventually_seen([&] {
    answer = page.call("local_pointer_event", touch);
    return answer == "ok null";
  })) << answer;
  EXPECT_FALSE(has_log_file("device-runtime-error.txt")) << log_file("device-runtime-error.txt");
  EXPECT_EQ(routes_->requests(peers::kRegisterRoute).size(), 1u);
  run->terminate();
}

TEST_F(HttpCloudRoad, the_self_test_registers_over_http_and_passes) {
  // The sealed login is made the way the program opens it: the same key folders and root.
  ::setenv("HOME", environment["HOME"].c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", environment["XDG_CONFIG_HOME"].c_str(), 1);
  ::setenv("XDG_DATA_HOME", environment["XDG_DATA_HOME"].c_str(), 1);
  ASSERT_TRUE(shell::runtime_root_slot().set(runtime_root));
  ASSERT_TRUE(cloud::save_login_session(R"({"access_token":"http-operator-token"})"));

  auto run = start({"--host-zero-acceptance"});
  EXPECT_EQ(run->wait_exit(), 0);
  ASSERT_TRUE(has_log_file("host-acceptance.json"));
  const auto report = nlohmann::json::parse(log_file("host-acceptance.json"));
  EXPECT_EQ(report.at("passed"), true) << report.dump();
  EXPECT_EQ(report.at("error"), nullptr) << report.dump();
  EXPECT_EQ(routes_->requests(peers::kTokenRoute).size(), 1u);
  EXPECT_EQ(routes_->requests(peers::kRegisterRoute).size(), 1u);
  EXPECT_EQ(configured_signaling(), kSignaling);
  const auto upgrades = cloud_->upgrades();
  ASSERT_FALSE(upgrades.empty());
  EXPECT_TRUE(upgrades.front().accepted);
}

} // namespace
} // namespace kavro::testing::http_road

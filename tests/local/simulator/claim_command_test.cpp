// The claim command against the fake cloud over TLS and simulated phones on the real adb.
#include "cloud/host_config.hpp"
#include "local/detail/device_claim_command.hpp"
#include "tests/host/capture/host_context_fixture.hpp"
#include "tests/local/simulator/local_fixture.hpp"
#include "tests/peers/cloud/cloud_routes.hpp"
#include "tests/peers/cloud/fake_cloud.hpp"
#include "tests/peers/cloud/test_ca.hpp"

#include <cstdlib>
#include <gmock/gmock.h>
#include <thread>

namespace kavro::local {
namespace {

using namespace std::chrono_literals;
using testing::local_error_of;
using testing::LocalSimulator;
using testing::read_text_file;

// At 42 bytes this passes the 40-byte minimum that access_token_acceptable sets.
constexpr std::string_view kClaimToken = "operator-access-token-0123456789abcdefghij";
constexpr std::string_view kClaimCredential = "claim-host-credential";

class ClaimCommand : public LocalSimulator {
protected:
  // The base SetUp reads this flag to decide whether to start the server on 5038, so it has to be
  // set before SetUp runs.
  ClaimCommand() { private_server_at_start = true; }
  void SetUp() override {
    LocalSimulator::SetUp();
    // A skip or fatal assertion in the base SetUp returns from that function only. Without this
    // check the rest would run with no runtime root or adb endpoint in place.
    if (IsSkipped() || HasFatalFailure())
      return;
    ::setenv("XDG_CONFIG_HOME", (temp.path() / "config-home").c_str(), 1);
    std::filesystem::create_directories(temp.path() / "ca");
    ca = peers::make_test_ca(temp.path() / "ca");
    routes = std::make_shared<peers::CloudRoutes>(std::string(kClaimToken));
    routes->set_host_credential(std::string(kClaimCredential));
    // The cloud has to exist before the origin can be formed, because its port is known only once
    // it is listening.
    cloud.emplace(
        peers::FakeCloudOptions{"unused", peers::CloudTls{ca.server_certificate, ca.server_key}},
        routes);
    origin = "https://127.0.0.1:" + std::to_string(cloud->port());
    settings.pass_pause = 10ms;
    // Requests must go straight to the loopback cloud, whatever proxy the environment names, and
    // its certificate verifies only against the CA made above.
    settings.client.environment_proxy = false;
    settings.client.ca_file = ca.ca_certificate;
    settings.own_server = origin;
  }

  void configure_host() {
    // This URL names no port, while the fake cloud is reached through the origin built in SetUp.
    // What the cases look for from this file is the credential, which comes back as
    // host_credential in the recorded requests.
    auto config =
        cloud::build_host_config("wss://127.0.0.1/api/v1/ws/host", "host-1", kClaimCredential);
    ASSERT_TRUE(config) << config.error().message;
    std::filesystem::create_directories(root / "config");
    ASSERT_TRUE(cloud::save_host_config(*config, root / "config/host-config.json"));
  }

  Result<std::size_t> claim(std::string token = std::string(kClaimToken),
                            std::string address = {}) {
    // The default address carries a path, query and fragment on purpose: the requests still arrive
    // at the plain claim and sync routes, so only the origin part of the address is used.
    return run(claim_local_devices(local, address.empty() ? origin + "/ignored/path?q#f" : address,
                                   std::move(token), settings));
  }

  peers::TestCa ca;
  std::shared_ptr<peers::CloudRoutes> routes;
  std::optional<peers::FakeCloud> cloud;
  std::string origin;
  ClaimCommandSettings settings;
};

TEST(LocalClaimToken, needs_forty_bytes_without_control_characters) {
  const std::string forty(40, 'a');
  EXPECT_TRUE(access_token_acceptable(forty));
  EXPECT_FALSE(access_token_acceptable(std::string(39, 'a')));
  // Inserting one character makes 41 bytes, so a refusal here cannot come from the length. The NUL
  // counts as well, since the string keeps its length instead of ending there.
  for (const char inserted : {'\r', '\n', '\t', '\x7f', '\0'}) {
    std::string token = forty;
    token.insert(token.begin() + 5, inserted);
    EXPECT_FALSE(access_token_acceptable(token)) << static_cast<int>(inserted);
  }
}

TEST_F(ClaimCommand, refuses_a_bad_token_or_an_unconfigured_host_before_any_adb_work) {
  // The host is not configured in this case, yet the first two calls report the token, so the
  // token is checked first. Only a good token gets as far as the missing configuration.
  EXPECT_EQ(local_error_of(claim(std::string(39, 'x'))), kAccessTokenInvalid);
  EXPECT_EQ(local_error_of(claim(std::string(kClaimToken) + "\r\nX-Injected: 1")),
            kAccessTokenInvalid);
  EXPECT_EQ(local_error_of(claim()), kHostNotConfigured);
  EXPECT_FALSE(std::filesystem::exists(root / "logs/usb-discovery.json"));
  EXPECT_TRUE(routes->all_requests().empty());
}

TEST_F(ClaimCommand, claims_the_online_phones_saves_syncs_and_follows_up_with_probed_fields) {
  configure_host();
  phonesim::DeviceConfig config;
  config.properties["ro.product.model"] = "Sim Phone";
  auto phone = add_phone(adb::kPrivateServerPort, {}, config);
  ASSERT_NE(phone, nullptr);
  phonesim::DeviceConfig locked;
  locked.state = phonesim::State::unauthorized;
  // This phone is listed but not online. It must appear neither in the claimed count of 1 nor in
  // the synced serials.
  auto unauthorized = add_phone(adb::kPrivateServerPort, {}, locked, "unauthorized");
  ASSERT_NE(unauthorized, nullptr);
  const std::string serial = phone->emulator_serial();

  // With no wait the follow-up runs at once instead of after the normal delay, so the case can
  // observe it.
  settings.follow_up_wait = 0ms;
  auto claimed = claim();
  ASSERT_TRUE(claimed) << claimed.error().message;
  EXPECT_EQ(*claimed, 1u);

  // The follow-up runs in the background after claim() has returned, so its request has to be
  // waited for, not just read.
  const auto claims = routes->wait_requests(peers::kClaimRoute, 2);
  ASSERT_EQ(claims.size(), 2u) << "the follow-up claims once more";
  EXPECT_EQ(claims[0].target, peers::kClaimRoute);
  EXPECT_EQ(claims[0].authorization, "Bearer " + std::string(kClaimToken));
  EXPECT_EQ(claims[0].host_credential, kClaimCredential);
  // The first claim goes out with what discovery lists, which has no model. The follow-up probes
  // the phone first, so the same fields are filled in the second body.
  EXPECT_THAT(claims[0].body, ::testing::HasSubstr("\"model\":null"));
  EXPECT_THAT(claims[1].body, ::testing::HasSubstr("\"model\":\"Sim Phone\""));
  EXPECT_THAT(claims[1].body, ::testing::HasSubstr("\"width\":1080"));

  const auto syncs = routes->requests(peers::kSyncRoute);
  ASSERT_EQ(syncs.size(), 1u);
  EXPECT_EQ(syncs[0].body, "{\"adb_serials\":[\"" + serial + "\"]}");
  EXPECT_EQ(syncs[0].host_credential, kClaimCredential);
  EXPECT_THAT(syncs[0].content_types, ::testing::ElementsAre("application/json"));
  EXPECT_THAT(read_text_file(root / "local-device-map.json"), ::testing::HasSubstr(serial));
  // The cloud sees the second claim before the follow-up has finished, so the flag may still be
  // set for a moment and is polled.
  EXPECT_TRUE(async::testing::eventually([this] { return !local.delayed_claim_started().load(); }))
      << "the follow-up clears its flag";
}

TEST_F(ClaimCommand, starts_no_second_follow_up_while_one_is_pending) {
  configure_host();
  // An hour keeps the first follow-up pending for the whole case, so its flag stays set when the
  // second command runs.
  settings.follow_up_wait = 1h;
  auto first = claim();
  ASSERT_TRUE(first) << first.error().message;
  // No phones is a success with a count of 0, and it still syncs and schedules the follow-up.
  EXPECT_EQ(*first, 0u);
  EXPECT_TRUE(local.delayed_claim_started().load());
  // A second follow-up with no wait would run at once, and on finishing it would clear the flag
  // that the last line expects to be set.
  settings.follow_up_wait = 0ms;
  auto second = claim();
  ASSERT_TRUE(second) << second.error().message;
  // Both commands synced an empty list; none claimed, and the pending follow-up is the only one.
  const auto syncs = routes->requests(peers::kSyncRoute);
  ASSERT_EQ(syncs.size(), 2u);
  EXPECT_EQ(syncs[1].body, "{\"adb_serials\":[]}");
  EXPECT_TRUE(routes->requests(peers::kClaimRoute).empty());
  EXPECT_TRUE(local.delayed_claim_started().load());
}

TEST_F(ClaimCommand, a_failed_claim_sends_no_sync) {
  configure_host();
  auto phone = add_phone(adb::kPrivateServerPort);
  ASSERT_NE(phone, nullptr);
  // The 500 is bound to this serial. The command must stop there, because a sync after a failed
  // claim would report a phone the cloud did not accept.
  routes->set_claim_status(phone->emulator_serial(), 500);
  auto failed = claim();
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message, ::testing::StartsWith("认领 USB 手机失败"));
  EXPECT_TRUE(routes->requests(peers::kSyncRoute).empty());
  EXPECT_FALSE(local.delayed_claim_started().load());
}

TEST_F(ClaimCommand, a_refused_sync_starts_no_follow_up) {
  configure_host();
  // With no phones there is nothing to claim, so the sync is the request that meets the 401. The
  // flag must not be left set, or later commands would see a follow-up as pending and start none.
  peers::ScriptedReply unauthorized;
  unauthorized.status = 401;
  routes->script(peers::kSyncRoute, unauthorized);
  auto refused = claim();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "同步 USB 在线状态失败（HTTP 401）");
  EXPECT_FALSE(local.delayed_claim_started().load());
}

} // namespace
} // namespace kavro::local

// The signaling connection against the fake cloud on loopback, over ws and wss.
#include "core/async/task.hpp"
#include "core/json/reader.hpp"
#include "core/url/ip_address.hpp"
#include "core/url/url.hpp"
#include "host/signaling/signaling_connection.hpp"
#include "shell/runtime_profile.hpp"
#include "tests/core/async/support.hpp"
#include "tests/host/signaling/loopback/cloud_fixture.hpp"
#include "tests/peers/cloud/fake_cloud.hpp"
#include "tests/peers/cloud/test_ca.hpp"
#include "tests/support/temp_folder.hpp"

#include <atomic>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace kavro::host {
namespace {

using async::testing::block_on;
using peers::FakeCloud;

// Runs the host's signaling connection as a task against a fake cloud and judges it from both
// sides: the upgrades and frames the cloud saw, and the text the task ended with, read through
// end_of. The fixture adds a flag raised by the orderly-close callback, which tells a clean close
// from a failure. Tests that close or break a live connection first wait for its opening frame, so
// the connection is known to be up. The host-name tests open no socket and compare derived origins
// only, and the TLS fixture repeats the exchange over wss with a CA made for the case.
constexpr std::string_view kCredential = "host-secret-1";

class SignalingConnectionTest : public stand_in::CloudSignalingTest {
protected:
  SignalingInputs inputs(const FakeCloud& cloud,
                         std::string credential = std::string(kCredential)) {
    // The qualified name matters: this overload hides the base one, so an unqualified call would
    // recurse without end.
    return CloudSignalingTest::inputs(cloud, std::move(credential));
  }
  SignalingConnectionOptions options(const FakeCloud& cloud) {
    auto opts = stand_in_options(cloud);
    // The callback holds its own reference to the flag instead of `this`, so it stays valid
    // however long the connection keeps its options.
    opts.on_orderly_close = [closed = closed_](SignalingContext&) { closed->store(true); };
    return opts;
  }
  std::filesystem::path connected_record() const {
    return folder_ / "host/logs/signaling-connected.json";
  }

  std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(SignalingConnectionTest, announces_relays_first_and_records_the_connection) {
  // The second field is the TLS identity; nullopt makes the cloud serve plain ws.
  FakeCloud cloud({std::string(kCredential), std::nullopt});
  auto in = inputs(cloud);
  in.relays = {webrtc::IceServer{{"turn:127.0.0.1:3478?transport=udp"}, "u", "p"}};
  auto task = start(std::move(in), options(cloud));

  auto upgrades = cloud.wait_upgrades(1);
  ASSERT_EQ(upgrades.size(), 1u);
  EXPECT_TRUE(upgrades[0].accepted);
  EXPECT_EQ(upgrades[0].target, "/api/v1/ws/host");
  EXPECT_EQ(upgrades[0].authorization, "Host host-secret-1");
  auto frames = cloud.wait_frames(0, 1);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(frames[0].text);
  EXPECT_EQ(frames[0].bytes, R"({"type":"relay_config","ice_servers":[{"urls":)"
                             R"(["turn:127.0.0.1:3478?transport=udp"],"username":"u",)"
                             R"("credential":"p"}]})");
  // Read without waiting once the first frame is in, so the record must be on disk before the host
  // sends that frame. The pid is the test's own because the connection runs in this process.
  EXPECT_EQ(kavro::testing::read_file(connected_record()),
            R"({"connected":true,"deviceDiscovery":true,"pid":)" + std::to_string(::getpid()) +
                R"(,"server":")" + cloud.url() + R"("})");

  // Kinds the host does not act on pass; a frame that is no signal ends the connection.
  cloud.send_text(0, R"({"type":"ice","candidate":"x"})");
  cloud.send_text(0, R"({"type":"Offer"})");
  // An "end" is a kind the host acts on, so the missing session id is an error here, and the error
  // text becomes the task's result.
  cloud.send_text(0, R"({"type":"end"})");
  EXPECT_EQ(end_of(task), "invalid server signal: missing field `session_id`");
  // Ending on a bad frame is a failure, not an orderly close, so the callback that stops sessions
  // must not have run.
  EXPECT_FALSE(closed_->load());
}

TEST_F(SignalingConnectionTest, orderly_close_stops_the_sessions) {
  FakeCloud cloud({std::string(kCredential), std::nullopt});
  auto task = start(inputs(cloud), options(cloud));
  cloud.wait_frames(0, 1);
  cloud.close(0);
  EXPECT_EQ(end_of(task), kConnectionClosed);
  EXPECT_TRUE(closed_->load());
}

TEST_F(SignalingConnectionTest, a_reset_ends_with_the_read_error) {
  FakeCloud cloud({std::string(kCredential), std::nullopt});
  auto task = start(inputs(cloud), options(cloud));
  cloud.wait_frames(0, 1);
  cloud.reset(0);
  const std::string ended = end_of(task);
  // The text of a read error comes from below the connection, so the test asks only that there is
  // one and that it is not the orderly-close text.
  EXPECT_NE(ended, kConnectionClosed);
  EXPECT_FALSE(ended.empty());
  EXPECT_FALSE(closed_->load());
}

TEST_F(SignalingConnectionTest, a_refused_upgrade_writes_nothing) {
  // The cloud expects a credential other than the one the host presents, so it answers the upgrade
  // with 401.
  FakeCloud cloud({"another-credential", std::nullopt});
  auto task = start(inputs(cloud), options(cloud));
  EXPECT_EQ(end_of(task), "signaling connect failed: HTTP error: 401 Unauthorized");
  // Even the folder must be absent: the connected record is written only after an accepted
  // upgrade.
  EXPECT_FALSE(std::filesystem::exists(folder_ / "host/logs"));
}

TEST_F(SignalingConnectionTest, refuses_before_any_traffic) {
  FakeCloud cloud({std::string(kCredential), std::nullopt});
  struct Case {
    std::string url;
    std::string origin;
    std::string credential;
    std::string_view ended;
  };
  const std::string url = cloud.url();
  // Only the first entry has a URL that differs from its origin, by one trailing slash, which
  // shows the comparison is exact. The others keep the two equal so that they pass that check and
  // reach the one they are about: scheme, cleartext host or credential. The last two credentials
  // carry control characters, a line feed and DEL (0x7f).
  const Case cases[] = {
      {url + "/", url, std::string(kCredential), kOriginRejected},
      {"http://127.0.0.1/api/v1/ws/host", "http://127.0.0.1/api/v1/ws/host",
       std::string(kCredential), kSchemeRefused},
      {"ws://cloud.example/api/v1/ws/host", "ws://cloud.example/api/v1/ws/host",
       std::string(kCredential), kCleartextRefused},
      // Link-local and mapped addresses are not this machine's or a private network's.
      {"ws://[fe80::1]:9/api/v1/ws/host", "ws://[fe80::1]:9/api/v1/ws/host",
       std::string(kCredential), kCleartextRefused},
      {"ws://[::ffff:127.0.0.1]:9/api/v1/ws/host", "ws://[::ffff:127.0.0.1]:9/api/v1/ws/host",
       std::string(kCredential), kCleartextRefused},
      {url, url, "line\nfeed", kInvalidCredential},
      {url, url, "del\x7f", kInvalidCredential},
  };
  for (const auto& entry : cases) {
    auto in = inputs(cloud, entry.credential);
    in.url = entry.url;
    auto opts = options(cloud);
    opts.origin = entry.origin;
    auto task = start(std::move(in), std::move(opts));
    EXPECT_EQ(end_of(task), entry.ended) << entry.url;
  }
  // One check after the loop covers all the cases, since they share this cloud. It lists refused
  // upgrades as well as accepted ones, so empty means that no upgrade request arrived.
  EXPECT_TRUE(cloud.upgrades().empty());
}

// The host's signaling follows registration's rule for plain http: the server's own address over
// ws only where registration accepted it over http, else wss.
TEST(SignalingConnectionHosts, only_hosts_registration_takes_over_http_get_ws) {
  const std::pair<std::string_view, bool> hosts[] = {
      {"127.0.0.1", true},         {"127.9.9.9", true},      {"localhost", true},
      {"LOCALHOST", true},         {"10.1.2.3", true},       {"172.16.0.1", true},
      {"172.31.255.255", true},    {"192.168.1.1", true},    {"[::1]", true},
      {"[fd00::1]", true},         {"[fe80::1]", false},     {"[::ffff:192.168.0.1]", false},
      {"169.254.1.1", false},      {"cloud.example", false}, {"8.8.8.8", false},
      {"172.32.0.1", false},       {"172.15.0.1", false},    {"[2001:db8::1]", false},
      {"localhost.example", false}};
  for (const auto& [host, local] : hosts) {
    SCOPED_TRACE(host);
    const std::string origin = signaling_origin_of("http://" + std::string(host) + ":8080");
    EXPECT_EQ(origin.starts_with("ws://"), local) << origin;
    // The origin's scheme and this predicate must agree for every host, or one part would take a
    // server that the other refuses.
    EXPECT_EQ(url::is_local_network_host(host), local);
  }
}

TEST(SignalingConnectionHosts, the_origin_is_the_profile_server_over_wss_or_a_local_one_over_ws) {
  EXPECT_EQ(signaling_origin(), signaling_origin_of(shell::built_in_runtime_profile().server_url));
  // The port, when given, is carried over and the path is appended; only the scheme is decided
  // anew. So the public http server on 8080 becomes wss on the same 8080.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"https://cloud.kavro.invalid", "wss://cloud.kavro.invalid/api/v1/ws/host"},
      {"https://cloud.kavro.invalid:8443", "wss://cloud.kavro.invalid:8443/api/v1/ws/host"},
      {"http://127.0.0.1:8080", "ws://127.0.0.1:8080/api/v1/ws/host"},
      {"http://192.168.1.20", "ws://192.168.1.20/api/v1/ws/host"},
      // A public server is never reached in the clear.
      {"http://203.0.113.5:8080", "wss://203.0.113.5:8080/api/v1/ws/host"},
  };
  for (const auto& [server, origin] : cases)
    EXPECT_EQ(signaling_origin_of(server), origin) << server;
}

class SignalingTlsTest : public SignalingConnectionTest {
protected:
  // OpenSSL reads its default trust file from SSL_CERT_FILE. The variable is process-wide, so it
  // is set here, before a test body starts a connection.
  SignalingTlsTest() : ca_(peers::make_test_ca(folder_.path())) {
    ::setenv("SSL_CERT_FILE", ca_.ca_certificate.c_str(), 1);
  }
  // Later tests in this process must not be pointed at a CA file in this case's folder.
  ~SignalingTlsTest() override { ::unsetenv("SSL_CERT_FILE"); }
  peers::TestCa ca_;
};

TEST_F(SignalingTlsTest, verifies_the_cloud_certificate_and_name) {
  {
    FakeCloud cloud(
        {std::string(kCredential), peers::CloudTls{ca_.server_certificate, ca_.server_key}});
    auto task = start(inputs(cloud), options(cloud));
    auto frames = cloud.wait_frames(0, 1);
    ASSERT_EQ(frames.size(), 1u);
    // With no relays configured the announcement is still sent, with an empty list.
    EXPECT_EQ(frames[0].bytes, R"({"type":"relay_config","ice_servers":[]})");
    cloud.close(0);
    EXPECT_EQ(end_of(task), kConnectionClosed);
  }
  // Two separate reasons to refuse: a certificate the trusted CA does not vouch for, and one whose
  // name is not the cloud's. Checking only the chain would let the second through.
  for (const auto& served : {peers::CloudTls{ca_.untrusted_certificate, ca_.untrusted_key},
                             peers::CloudTls{ca_.wrong_name_certificate, ca_.wrong_name_key}}) {
    FakeCloud cloud({std::string(kCredential), served});
    auto task = start(inputs(cloud), options(cloud));
    const std::string ended = end_of(task);
    EXPECT_TRUE(ended.starts_with(kConnectFailedPrefix)) << ended;
    EXPECT_NE(ended.find("certificate verify failed"), std::string::npos) << ended;
    // The credential travels in the upgrade request, so no upgrade means it was not sent to a
    // server that failed verification.
    EXPECT_TRUE(cloud.upgrades().empty());
  }
}

} // namespace
} // namespace kavro::host

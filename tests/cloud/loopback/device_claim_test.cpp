// Claiming phones at the fake cloud: attempts, pauses, reply checks and the device map.
#include "cloud/device_claim.hpp"
#include "core/async/manual_time.hpp"
#include "tests/cloud/loopback/cloud_fixture.hpp"
#include "tests/core/async/support.hpp"
#include "tests/support/waiting.hpp"

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <thread>

namespace kavro::cloud {
namespace {

using async::testing::block_on;
namespace asio = boost::asio;

constexpr std::string_view kCredential = "host-credential-9";

device::UsbDeviceInfo online_phone(std::string serial) {
  device::UsbDeviceInfo phone;
  phone.serial = std::move(serial);
  phone.state = "device";
  return phone;
}

class DeviceClaimTest : public testing::CloudFixture {
protected:
  void SetUp() override { routes_->set_host_credential(std::string(kCredential)); }

  Result<std::size_t> claim(std::vector<device::UsbDeviceInfo> phones, std::size_t concurrency = 4,
                            std::chrono::milliseconds limit = kavro::testing::kGenerousLimit) {
    auto url = url::Url::parse(origin() + std::string(kClaimPath));
    EXPECT_TRUE(url);
    ClaimSettings settings;
    settings.time = &time_;
    auto work = [](url::Url url, std::vector<device::UsbDeviceInfo> phones,
                   CloudClientSettings client, std::size_t concurrency, device::LocalDeviceMap& map,
                   ClaimSettings settings) -> asio::awaitable<Result<std::size_t>> {
      CloudClient cloud(co_await asio::this_coro::executor, std::move(client));
      co_return co_await claim_usb_devices_with_retry(
          std::move(url), std::move(phones), cloud, std::string(testing::kOperatorToken),
          std::string(kCredential), concurrency, map, settings);
    };
    return block_on(runtime_, work(std::move(*url), std::move(phones), client_settings(limit),
                                   concurrency, map_, settings));
  }

  async::ManualTime time_{async::ManualTime::Sleeps::jump};
  device::LocalDeviceMap map_;
};

TEST_F(DeviceClaimTest, claims_with_a_signed_body_and_records_one_id_per_serial) {
  ASSERT_TRUE(map_.record_claimed_device("old-id", "SER1"));
  ASSERT_TRUE(map_.record_claimed_device("device-SER2", "stale-serial"));
  device::UsbDeviceInfo full = online_phone("SER2");
  full.transport_id = "7";
  full.usb_path = "1-2";
  full.manufacturer = "Acme";
  full.model = "Phone \"X\"";
  full.android_version = "14";
  full.width = 1080;
  full.height = 2400;
  full.dpi = 420;
  full.orientation = 1;
  auto claimed = claim({online_phone("SER1"), full});
  ASSERT_TRUE(claimed) << claimed.error().message;
  EXPECT_EQ(*claimed, 2u);

  auto snapshot = map_.snapshot();
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(*snapshot,
            (device::LocalDeviceMap::Entries{{"device-SER1", "SER1"}, {"device-SER2", "SER2"}}));
  const auto requests = routes_->requests(peers::kClaimRoute);
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& request : requests) {
    EXPECT_EQ(request.authorization, "Bearer operator-access-token");
    EXPECT_EQ(request.host_credential, kCredential);
    EXPECT_THAT(request.content_types, ::testing::ElementsAre("application/json"));
  }
  std::vector<std::string> bodies{requests[0].body, requests[1].body};
  std::sort(bodies.begin(), bodies.end());
  EXPECT_EQ(bodies[0], R"({"adb_serial":"SER1","android_version":null,"dpi":null,"height":null,)"
                       R"("manufacturer":null,"model":null,"orientation":null,"usb_path":null,)"
                       R"("width":null})");
  EXPECT_EQ(bodies[1], R"({"adb_serial":"SER2","android_version":"14","dpi":420,"height":2400,)"
                       R"("manufacturer":"Acme","model":"Phone \"X\"","orientation":1,)"
                       R"("usb_path":"1-2","width":1080})");
}

TEST_F(DeviceClaimTest, retries_three_times_with_two_pauses_then_names_the_last_status) {
  routes_->set_claim_status("BAD", 500);
  const auto start = time_.now();
  auto claimed = claim({online_phone("OK1"), online_phone("BAD"), online_phone("OK2")}, 1);
  ASSERT_FALSE(claimed);
  EXPECT_EQ(claimed.error().message,
            "认领 USB 手机失败（已重试 3 次）：HTTP 500 Internal Server Error");
  EXPECT_EQ(time_.deadlines(),
            (std::vector<async::Clock::time_point>{start + std::chrono::milliseconds(350),
                                                   start + std::chrono::milliseconds(700)}));
  std::size_t bad_requests = 0;
  for (const auto& request : routes_->requests(peers::kClaimRoute))
    bad_requests += request.body.find("\"BAD\"") != std::string::npos;
  EXPECT_EQ(bad_requests, 3u);
  auto snapshot = map_.snapshot();
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->size(), 2u);
}

TEST_F(DeviceClaimTest, a_timeout_is_retried_and_then_forgotten) {
  peers::ScriptedReply slow;
  slow.no_answer = true;
  routes_->script(peers::kClaimRoute, slow);
  auto claimed = claim({online_phone("S1")}, 1, std::chrono::milliseconds(300));
  ASSERT_TRUE(claimed) << claimed.error().message;
  EXPECT_EQ(routes_->requests(peers::kClaimRoute).size(), 2u);
  EXPECT_EQ(time_.deadlines().size(), 1u);
}

TEST_F(DeviceClaimTest, a_bad_two_hundred_fails_at_once) {
  struct Case {
    std::string body;
    std::string error_start;
  };
  const std::string invalid(kClaimReplyInvalidPrefix);
  const Case cases[] = {
      {"", invalid},
      {"<html>", invalid},
      {R"({"adb_serial":"S1"})", invalid + "missing field `device_id`"},
      {R"({"device_id":"d","adb_serial":"s1"})", std::string(kClaimReplyMismatch)},
  };
  for (const Case& c : cases) {
    const auto before = routes_->requests(peers::kClaimRoute).size();
    routes_->script(peers::kClaimRoute, {200, {}, c.body});
    auto claimed = claim({online_phone("S1")});
    ASSERT_FALSE(claimed) << c.body;
    EXPECT_TRUE(claimed.error().message.starts_with(c.error_start)) << claimed.error().message;
    EXPECT_EQ(routes_->requests(peers::kClaimRoute).size(), before + 1);
  }
  routes_->script(peers::kClaimRoute, {200, {}, R"(["dev-a","S1"])"});
  ASSERT_TRUE(claim({online_phone("S1")}));
  EXPECT_EQ(map_.device_id_for_serial("S1"), "dev-a");
  auto snapshot = map_.snapshot();
  EXPECT_EQ(snapshot->size(), 1u);
}

TEST_F(DeviceClaimTest, keeps_at_most_the_concurrency_in_flight) {
  struct Case {
    std::size_t concurrency;
    std::size_t phones;
  };
  const Case cases[] = {{0, 3}, {2, 5}, {12, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.concurrency);
    const std::size_t expected = std::min(std::max<std::size_t>(c.concurrency, 1), c.phones);
    const std::size_t before = routes_->requests(peers::kClaimRoute).size();
    std::vector<device::UsbDeviceInfo> phones;
    for (std::size_t i = 0; i < c.phones; ++i)
      phones.push_back(online_phone("C" + std::to_string(c.concurrency) + "-" + std::to_string(i)));
    routes_->hold(true);
    std::thread claimer([&] { EXPECT_TRUE(claim(phones, c.concurrency)); });
    // Every claim allowed at once is waiting for its answer; no other can have been sent.
    EXPECT_EQ(routes_->wait_requests(peers::kClaimRoute, before + expected).size(),
              before + expected);
    EXPECT_EQ(routes_->requests(peers::kClaimRoute).size(), before + expected);
    routes_->hold(false);
    claimer.join();
    EXPECT_EQ(routes_->requests(peers::kClaimRoute).size(), before + c.phones);
  }
  EXPECT_EQ(routes_->peak_in_flight(peers::kClaimRoute), 3u);
}

TEST_F(DeviceClaimTest, a_header_value_with_a_line_break_is_never_sent) {
  auto url = url::Url::parse(origin() + std::string(kClaimPath));
  ASSERT_TRUE(url);
  ClaimSettings settings;
  settings.time = &time_;
  auto work = [](url::Url url, CloudClientSettings client,
                 std::vector<device::UsbDeviceInfo> phones, std::string token,
                 std::string credential, device::LocalDeviceMap& map,
                 ClaimSettings settings) -> asio::awaitable<Result<std::size_t>> {
    CloudClient cloud(co_await asio::this_coro::executor, std::move(client));
    co_return co_await claim_usb_devices_with_retry(std::move(url), std::move(phones), cloud,
                                                    std::move(token), std::move(credential), 1, map,
                                                    settings);
  };
  auto claimed =
      block_on(runtime_, work(std::move(*url), client_settings(), {online_phone("S1")},
                              "token\r\nX-Injected: 1", std::string(kCredential), map_, settings));
  ASSERT_FALSE(claimed);
  EXPECT_EQ(claimed.error().message,
            std::string(kClaimFailedPrefix) + std::string(kHeaderValueRefused));
  EXPECT_TRUE(routes_->all_requests().empty());
}

TEST_F(DeviceClaimTest, an_empty_list_sends_nothing) {
  auto claimed = claim({});
  ASSERT_TRUE(claimed);
  EXPECT_EQ(*claimed, 0u);
  EXPECT_TRUE(routes_->requests(peers::kClaimRoute).empty());
}

} // namespace
} // namespace kavro::cloud

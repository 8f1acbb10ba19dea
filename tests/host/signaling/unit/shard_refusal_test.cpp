// Shard offers the session refuses before any peer exists: the exact reasons, the SHARD_* lines
// and the "end" the cloud gets.
#include "host/signaling/detail/shard_session.hpp"
#include "tests/core/async/support.hpp"
#include "tests/host/capture/host_context_fixture.hpp"
#include "tests/support/recorded_events.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace kavro::host {
namespace {

using kavro::testing::RecordedEvents;

struct RefusedShard {
  std::vector<std::string> sent;
  RecordedEvents events;
};

std::unique_ptr<RefusedShard> run_refused_shard(std::vector<ShardDevice> devices, std::string sdp) {
  auto result = std::make_unique<RefusedShard>();
  auto [writer, outgoing] = async::mpsc::channel<std::string>(8);
  ShardSession session{
      Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8").value(),
      std::move(sdp),
      std::move(devices),
      {},
      make_host_runtime(testing::test_host_context({.events = result->events.sink()}),
                        "/missing/adb", "/missing/server"),
      "/missing/adb",
      "/missing/server",
      std::move(writer)};
  async::testing::block_on(async::default_runtime(), run_shard_stream(std::move(session), {}));
  while (auto text = outgoing.try_recv())
    result->sent.push_back(std::move(*text));
  return result;
}

std::vector<ShardDevice> numbered_devices(std::size_t count) {
  std::vector<ShardDevice> devices;
  for (std::size_t i = 0; i < count; ++i)
    devices.push_back({"device-" + std::to_string(i), "serial-" + std::to_string(i), true, true});
  return devices;
}

constexpr std::string_view kOfferJson = R"({"type":"offer","sdp":"v=0\r\n"})";

TEST(ShardSessionRefusal, offers_refused_before_the_peer_end_with_their_exact_reasons) {
  struct Case {
    std::string name;
    std::vector<ShardDevice> devices;
    std::string sdp;
    std::string reason;
    bool transport_asked;
  };
  auto same_serial = numbered_devices(2);
  same_serial[1].adb_serial = same_serial[0].adb_serial;
  auto same_id = numbered_devices(2);
  same_id[1].device_id = same_id[0].device_id;
  auto empty_serial = numbered_devices(1);
  empty_serial[0].adb_serial.clear();
  auto long_id = numbered_devices(1);
  long_id[0].device_id = std::string(129, 'd');
  const std::vector<Case> cases{
      {"no devices", {}, std::string(kOfferJson), "invalid shard size", false},
      {"129 devices", numbered_devices(129), std::string(kOfferJson), "invalid shard size", false},
      {"same serial", same_serial, std::string(kOfferJson), "invalid shard device mapping", false},
      {"same id", same_id, std::string(kOfferJson), "invalid shard device mapping", false},
      {"empty serial", empty_serial, std::string(kOfferJson), "invalid shard device mapping",
       false},
      {"129-byte id", long_id, std::string(kOfferJson),
       "WebRTC negotiation failed: shard device ids are invalid", true},
      {"empty sdp", numbered_devices(1), "", "invalid WebRTC offer: shard SDP size is invalid",
       true},
      {"524289-byte sdp", numbered_devices(1), std::string(524289, ' '),
       "invalid WebRTC offer: shard SDP size is invalid", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = run_refused_shard(c.devices, c.sdp);
    std::vector<std::string> expected{"SHARD_SESSION_START"};
    for (std::size_t i = 0; i < c.devices.size(); ++i)
      expected.push_back("SHARD_DEVICE_MAPPING");
    if (c.transport_asked) {
      expected.push_back("SHARD_ACCEPT_OFFER_START");
      expected.push_back("SHARD_ACCEPT_OFFER_FAILED");
    }
    expected.push_back("SHARD_SESSION_FAILED");
    EXPECT_EQ(result->events.names(), expected);
    EXPECT_EQ(result->events.last("SHARD_SESSION_FAILED")["reason"], c.reason);
    if (c.transport_asked) {
      EXPECT_EQ(result->events.last("SHARD_ACCEPT_OFFER_FAILED")["error"], c.reason);
    }
    ASSERT_EQ(result->sent.size(), 1u);
    EXPECT_EQ(result->sent[0],
              R"({"type":"end","session_id":"67e55044-10b1-426f-9247-bb680e5fe0c8",)"
              R"("reason":")" +
                  c.reason + R"("})");
  }
  auto none = run_refused_shard({}, std::string(kOfferJson));
  EXPECT_EQ(none->events.all().front().second,
            (json::Value{{"deviceCount", 0},
                         {"deviceIds", json::Value::array()},
                         {"sessionId", "67e55044-10b1-426f-9247-bb680e5fe0c8"}}));
  auto unset = run_refused_shard(empty_serial, std::string(kOfferJson));
  EXPECT_EQ(unset->events.all()[1].second["adbSerialConfigured"], false);
}

TEST(ShardSessionRefusal, raw_sdp_fails_with_the_json_readers_text) {
  auto raw = run_refused_shard(numbered_devices(1), "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\n");
  const std::string reason = raw->events.last("SHARD_SESSION_FAILED")["reason"];
  EXPECT_TRUE(reason.starts_with("invalid WebRTC offer: parse_remote_offer: ")) << reason;
  EXPECT_GT(reason.size(), std::string_view("invalid WebRTC offer: parse_remote_offer: ").size());
}

} // namespace
} // namespace kavro::host

#include "tests/webrtc/fake_turn_server.hpp"
#include "tests/webrtc/support.hpp"
#include "webrtc/shard_peer.hpp"
#include "webrtc/single_device_peer.hpp"

#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>

namespace kavro::webrtc {
namespace {

using namespace testing;
using peers::ViewerOptions;
using peers::ViewerPeer;

// One TURN server that grants a relay, one that never answers (so gathering never completes).
class Relay : public TransportTest {
protected:
  Relay() : silent_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {}

  std::vector<IceServer> servers() const {
    return {IceServer{{"turn:127.0.0.1:" + std::to_string(relay_.port()) + "?transport=udp"},
                      kUser,
                      kPassword},
            IceServer{{"turn:127.0.0.1:" + std::to_string(silent_.local_endpoint().port())},
                      kUser,
                      kPassword}};
  }

  // Characters that would end the URI's user or password part unless encoded.
  static constexpr const char* kUser = "operator:7@kavro";
  static constexpr const char* kPassword = "p@ss:w/rd%20";
  FakeTurnServer relay_{kUser, kPassword};
  boost::asio::io_context io_;
  boost::asio::ip::udp::socket silent_;
};

TEST_F(Relay, single_device_answer_goes_out_at_the_first_relay_candidate) {
  ViewerPeer viewer(ViewerOptions{.video_sections = 1, .audio_section = true, .channels = {}});
  auto offer = viewer.make_offer();
  // The silent server keeps gathering open until the limit: an answer before it went out at the
  // relay candidate. The limit is far beyond what gathering takes on a busy machine.
  const auto limit = kGenerousLimit;
  const auto start = std::chrono::steady_clock::now();
  auto answered = run(answer_preview_offer(offer, servers(), limit));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(answered) << answered.error().display();
  EXPECT_LT(elapsed, limit);
  EXPECT_NE(sdp_of(answered->answer_sdp).find(" typ relay "), std::string::npos);
  // The user name and password reached the server as given, through their URI encoding.
  auto seen = relay_.authenticated();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].username, kUser);
  EXPECT_TRUE(seen[0].integrity_valid);
}

TEST_F(Relay, shard_answer_waits_for_gathering_whatever_relays_exist) {
  ViewerPeer viewer(ViewerOptions{.video_sections = 1, .channels = {}});
  const auto limit = 1500ms;
  const auto start = std::chrono::steady_clock::now();
  auto accepted = run(accept_shard_offer(viewer.make_offer(), {"phone-a"}, servers(), limit));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(accepted) << accepted.error().display();
  EXPECT_GE(elapsed, limit);
  EXPECT_NE(sdp_of(accepted->answer_sdp).find(" typ relay "), std::string::npos);
}

} // namespace
} // namespace kavro::webrtc

#include "webrtc/detail/ice_config.hpp"

#include <gtest/gtest.h>

namespace kavro::webrtc {
namespace {

TEST(IceConfig, maps_stun_and_turn_urls_in_list_order_with_encoded_credentials) {
  auto config = ice_config_from({
      IceServer{{"stun:stun.example.net", "stun:second.example.net:3479"}, "", ""},
      IceServer{{"turn:relay.example.net:3478?transport=udp", "turns:relay.example.net"},
                "user:name@host",
                "p@ss:w/rd%"},
      IceServer{{"TURN:[2001:db8::1]"}, "u", "c"},
  });
  ASSERT_TRUE(config) << config.error().message;
  // webrtcbin takes one STUN server: the first one.
  EXPECT_EQ(config->stun_server, "stun://stun.example.net:3478");
  ASSERT_EQ(config->turn_servers.size(), 3U);
  EXPECT_EQ(config->turn_servers[0].uri,
            "turn://user%3Aname%40host:p%40ss%3Aw%2Frd%25@relay.example.net:3478?transport=udp");
  EXPECT_EQ(config->turn_servers[1].uri,
            "turns://user%3Aname%40host:p%40ss%3Aw%2Frd%25@relay.example.net:5349");
  EXPECT_EQ(config->turn_servers[2].uri, "turn://u:c@[2001:db8::1]:3478");
  EXPECT_EQ(config->turn_servers[0].url, "turn:relay.example.net:3478?transport=udp");
}

TEST(IceConfig, refuses_urls_it_cannot_use_naming_them_without_credentials) {
  struct Case {
    std::string url;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"http://relay.example.net", "unknown ICE server URL scheme: http://relay.example.net"},
      {"relay.example.net", "unknown ICE server URL scheme: relay.example.net"},
      {"turn:", "ICE server URL without a host: turn:"},
      {"turn:user@relay.example.net", "ICE server URL without a host: turn:user@relay.example.net"},
  };
  for (const auto& c : cases) {
    auto config = ice_config_from({IceServer{{c.url}, "operator", "secret-credential"}});
    ASSERT_FALSE(config) << c.url;
    EXPECT_EQ(config.error().message, c.text);
  }
}

} // namespace
} // namespace kavro::webrtc

#pragma once

// The host's half of the shard viewer page's data-channel round trip: a "ping" on the control
// channel is answered with a "pong" on the file channel.

#include "core/async/time.hpp"
#include "webrtc/shard_channels.hpp"
#include "webrtc/shard_peer.hpp"

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kavro::webrtc::testing {

// Runs until the control channel ends.
inline boost::asio::awaitable<void> answer_page_pings(std::shared_ptr<ShardPeer> shard) {
  using namespace std::chrono_literals;
  while (auto message = co_await recv_shard_control_message(*shard)) {
    if (std::string(message->data.begin(), message->data.end()) != "ping")
      continue;
    // The file channel may reach the host just after the first control message.
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::vector<std::uint8_t> pong = {'p', 'o', 'n', 'g'};
      if (co_await send_shard_reliable_message(*shard, std::move(pong)))
        break;
      co_await async::sleep(50ms);
    }
  }
}

} // namespace kavro::webrtc::testing

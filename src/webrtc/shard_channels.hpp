#pragma once

// Reading the shard's data-channel queues and sending the host's reliable messages.

#include "webrtc/shard_peer.hpp"
#include "webrtc/transport_error.hpp"

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace kavro::webrtc {

inline constexpr std::string_view kReliableChannelUnavailable =
    "reliable shard data channel is unavailable";

// The next message, or nothing once the queue is closed (the peer was closed or released) and
// drained.
boost::asio::awaitable<std::optional<ReceivedControlMessage>>
recv_shard_control_message(ShardPeer& shard);
boost::asio::awaitable<std::optional<std::vector<std::uint8_t>>>
recv_shard_file_message(ShardPeer& shard);

// The file queue's reader has gone for good: the viewer's file channel is closed, what waits in
// the queue or for room in it is dropped and so is whatever comes later, and a file channel the
// viewer opens later is closed at once. The control channel goes on as before.
boost::asio::awaitable<void> close_shard_file_side(ShardPeer& shard);

// One binary message on the latest file channel the viewer opened.
boost::asio::awaitable<TransportStatus>
send_shard_reliable_message(ShardPeer& shard, std::vector<std::uint8_t> payload);

} // namespace kavro::webrtc

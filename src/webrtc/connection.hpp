#pragma once

// Waiting for, testing and closing a peer connection, shard or single-device alike.

#include "webrtc/shard_peer.hpp"
#include "webrtc/transport_error.hpp"

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>

namespace kavro::webrtc {

class PeerConnection;

// Peer connections whose pipeline has not been freed yet, in the whole process: what a session's
// end must bring back to zero.
std::size_t live_peer_connections();

inline constexpr std::string_view kShardPeerClosedEarly =
    "shard peer closed before media became available";
inline constexpr std::string_view kShardPeerNotConnected = "shard peer did not connect in time";
inline constexpr std::string_view kPeerClosedEarly =
    "peer connection closed before media became available";
inline constexpr std::string_view kPeerNotConnected =
    "peer connection did not become connected in time";
// How often the waits look at the connection state.
inline constexpr std::chrono::milliseconds kConnectionPoll{25};

// The state is tested before the time, so a connection that is up succeeds even with a zero
// limit; the limit is overshot by at most one poll.
boost::asio::awaitable<TransportStatus>
wait_for_shard_connected(const ShardPeer& shard, std::chrono::steady_clock::duration limit);
boost::asio::awaitable<TransportStatus>
wait_for_peer_connected(const std::shared_ptr<PeerConnection>& peer,
                        std::chrono::steady_clock::duration limit);

// Closes the connection and waits until its pipeline has stopped.
boost::asio::awaitable<TransportStatus> close_shard_peer(const ShardPeer& shard);
boost::asio::awaitable<TransportStatus>
close_peer_connection(const std::shared_ptr<PeerConnection>& peer);

// True when the connection has failed or is closed; a disconnected one may still recover.
bool is_peer_closed(const std::shared_ptr<PeerConnection>& peer);

} // namespace kavro::webrtc

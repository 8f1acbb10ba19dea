/*
 * Waits for a peer connection by polling its state, and closes it, reporting failures as
 * negotiation errors. The shard and single-device functions share two coroutines and differ only
 * in the error texts they pass.
 */
#include "webrtc/connection.hpp"

#include "core/async/time.hpp"
#include "webrtc/detail/peer_connection.hpp"

namespace kavro::webrtc {
namespace {

// Holds its own shared_ptr, so the connection survives a caller that lets go during the wait. The
// texts are only views and must outlive the coroutine, as the constants passed here do.
boost::asio::awaitable<TransportStatus> wait_connected(std::shared_ptr<PeerConnection> peer,
                                                       std::chrono::steady_clock::duration limit,
                                                       std::string_view closed_early,
                                                       std::string_view too_late) {
  const auto start = std::chrono::steady_clock::now();
  while (true) {
    switch (peer->state()) {
    case PeerConnectionState::Failed:
    case PeerConnectionState::Closed:
      co_return transport_failure(TransportError::negotiation(std::string(closed_early)));
    case PeerConnectionState::Connected:
      co_return TransportStatus{};
    // Disconnected keeps waiting like New and Connecting, since such a connection may still come
    // up.
    case PeerConnectionState::New:
    case PeerConnectionState::Connecting:
    case PeerConnectionState::Disconnected:
      break;
    }
    // With a limit of 100 ms and a poll of 25 ms, the first look at or after 100 ms that finds no
    // connection ends the wait.
    if (std::chrono::steady_clock::now() - start >= limit) {
      co_return transport_failure(TransportError::negotiation(std::string(too_late)));
    }
    co_await async::sleep(kConnectionPoll);
  }
}

boost::asio::awaitable<TransportStatus> close_held(std::shared_ptr<PeerConnection> peer) {
  if (auto closed = co_await peer->close(); !closed) {
    co_return transport_failure(TransportError::negotiation(closed.error().message));
  }
  co_return TransportStatus{};
}

} // namespace

boost::asio::awaitable<TransportStatus>
wait_for_shard_connected(const ShardPeer& shard, std::chrono::steady_clock::duration limit) {
  return wait_connected(shard.peer, limit, kShardPeerClosedEarly, kShardPeerNotConnected);
}

// Not a coroutine itself: the reference is copied into wait_connected's parameter before this
// returns, so it need not stay valid while the awaitable runs.
boost::asio::awaitable<TransportStatus>
wait_for_peer_connected(const std::shared_ptr<PeerConnection>& peer,
                        std::chrono::steady_clock::duration limit) {
  return wait_connected(peer, limit, kPeerClosedEarly, kPeerNotConnected);
}

boost::asio::awaitable<TransportStatus> close_shard_peer(const ShardPeer& shard) {
  return close_peer_connection(shard.peer);
}

boost::asio::awaitable<TransportStatus>
close_peer_connection(const std::shared_ptr<PeerConnection>& peer) {
  return close_held(peer);
}

bool is_peer_closed(const std::shared_ptr<PeerConnection>& peer) {
  // Read once, so that both comparisons judge the same state even if it changes meanwhile.
  auto state = peer->state();
  return state == PeerConnectionState::Failed || state == PeerConnectionState::Closed;
}

} // namespace kavro::webrtc

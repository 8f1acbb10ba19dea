#pragma once

// A peer connection's state as the stack announces it, kept where reading it never waits.
// webrtcbin holds one lock through each of its operations (applying an offer, answering, gathering
// statistics, following its transports), for hundreds of milliseconds over the tracks of a large
// shard, and every read of its properties takes that lock: a thread that serves many phones,
// which tests the state between writes, must never wait there.
//
// A viewer that closes its peer ends the DTLS session with a close_notify while ICE stays up, and
// webrtcbin derives the connection's state from ICE and DTLS in a way that keeps calling such a
// connection connected for as long as ICE is. The DTLS transports' own state shows the end.

#include <atomic>
#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>
#include <memory>

namespace kavro::webrtc {

enum class PeerConnectionState { New, Connecting, Connected, Disconnected, Failed, Closed };

// Shared by the connection and its tracks; the stack's handlers hold it weakly and go with the
// objects they follow.
class PeerState {
public:
  // Follows webrtcbin's connection state from now on; called before its pipeline starts, so that
  // no change goes unseen.
  static void follow_connection(const std::shared_ptr<PeerState>& state, GstElement* webrtcbin);
  // Follows the DTLS transports under every media section and under the data channels, as the
  // negotiation left them; called once the local description is set.
  static void follow_transports(const std::shared_ptr<PeerState>& state, GstElement* webrtcbin);

  // Closed from now on, whatever the stack says.
  void close() noexcept { closed_.store(true, std::memory_order_release); }
  bool closed() const noexcept { return closed_.load(std::memory_order_acquire); }
  // A transport under the data channels or under a media section has closed or failed.
  bool transport_ended() const noexcept { return transport_ended_.load(std::memory_order_acquire); }
  // Closed once close() ran, the stack closed the connection or a transport ended.
  PeerConnectionState state() const noexcept;

private:
  void take_transport_state(GObject* transport);

  static void on_connection_state(GObject* webrtcbin, GParamSpec*, gpointer state);
  static void on_transport_state(GObject* transport, GParamSpec*, gpointer state);

  std::atomic<bool> closed_{false};
  std::atomic<bool> transport_ended_{false};
  std::atomic<GstWebRTCPeerConnectionState> connection_{GST_WEBRTC_PEER_CONNECTION_STATE_NEW};
};

} // namespace kavro::webrtc

#include "webrtc/detail/peer_state.hpp"

#include "webrtc/detail/gst_ptr.hpp"

#include <algorithm>
#include <vector>

namespace kavro::webrtc {
namespace {

using WeakState = std::weak_ptr<PeerState>;

void forget_state(gpointer state, GClosure*) {
  delete static_cast<WeakState*>(state);
}

// The handler goes with `object`, and finds the state only while it lives.
void connect_weakly(gpointer object, const char* signal, GCallback handler,
                    const std::shared_ptr<PeerState>& state) {
  g_signal_connect_data(object, signal, handler, new WeakState(state), forget_state,
                        GConnectFlags{});
}

std::shared_ptr<PeerState> state_of(gpointer state) {
  return static_cast<WeakState*>(state)->lock();
}

// The DTLS transport under `owner` (an SCTP transport or an RTP sender), if it has one yet.
gst::ObjectPtr<GObject> dtls_transport_of(gpointer owner) {
  if (owner == nullptr)
    return nullptr;
  GObject* transport = nullptr;
  g_object_get(owner, "transport", &transport, nullptr);
  return gst::ObjectPtr<GObject>(transport);
}

// Every distinct DTLS transport of the connection: with max-bundle, one for everything.
std::vector<gst::ObjectPtr<GObject>> dtls_transports(GstElement* webrtcbin) {
  std::vector<gst::ObjectPtr<GObject>> found;
  auto add = [&](gst::ObjectPtr<GObject> transport) {
    if (transport && std::none_of(found.begin(), found.end(), [&](const auto& known) {
          return known.get() == transport.get();
        }))
      found.push_back(std::move(transport));
  };
  GstWebRTCSCTPTransport* raw_sctp = nullptr;
  g_object_get(webrtcbin, "sctp-transport", &raw_sctp, nullptr);
  const gst::ObjectPtr<GstWebRTCSCTPTransport> sctp(raw_sctp);
  add(dtls_transport_of(sctp.get()));
  GArray* transceivers = nullptr;
  g_signal_emit_by_name(webrtcbin, "get-transceivers", &transceivers);
  if (transceivers == nullptr)
    return found;
  for (guint i = 0; i < transceivers->len; ++i) {
    GstWebRTCRTPSender* raw_sender = nullptr;
    g_object_get(g_array_index(transceivers, GstWebRTCRTPTransceiver*, i), "sender", &raw_sender,
                 nullptr);
    const gst::ObjectPtr<GstWebRTCRTPSender> sender(raw_sender);
    add(dtls_transport_of(sender.get()));
  }
  g_array_unref(transceivers);
  return found;
}

} // namespace

void PeerState::follow_connection(const std::shared_ptr<PeerState>& state, GstElement* webrtcbin) {
  connect_weakly(webrtcbin, "notify::connection-state", G_CALLBACK(&on_connection_state), state);
}

void PeerState::follow_transports(const std::shared_ptr<PeerState>& state, GstElement* webrtcbin) {
  for (const auto& transport : dtls_transports(webrtcbin)) {
    connect_weakly(transport.get(), "notify::state", G_CALLBACK(&on_transport_state), state);
    // A transport that ended before its handler was connected.
    state->take_transport_state(transport.get());
  }
}

PeerConnectionState PeerState::state() const noexcept {
  if (closed() || transport_ended())
    return PeerConnectionState::Closed;
  switch (connection_.load(std::memory_order_acquire)) {
  case GST_WEBRTC_PEER_CONNECTION_STATE_NEW:
    return PeerConnectionState::New;
  case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING:
    return PeerConnectionState::Connecting;
  case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED:
    return PeerConnectionState::Connected;
  case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED:
    return PeerConnectionState::Disconnected;
  case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED:
    return PeerConnectionState::Failed;
  case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED:
    break;
  }
  return PeerConnectionState::Closed;
}

// Ending is for good: a transport that closed or failed never carries the connection again.
void PeerState::take_transport_state(GObject* transport) {
  GstWebRTCDTLSTransportState state = GST_WEBRTC_DTLS_TRANSPORT_STATE_NEW;
  g_object_get(transport, "state", &state, nullptr);
  if (state == GST_WEBRTC_DTLS_TRANSPORT_STATE_CLOSED ||
      state == GST_WEBRTC_DTLS_TRANSPORT_STATE_FAILED)
    transport_ended_.store(true, std::memory_order_release);
}

// On webrtcbin's thread, which announces each change in turn with its lock released.
void PeerState::on_connection_state(GObject* webrtcbin, GParamSpec*, gpointer state) {
  auto followed = state_of(state);
  if (!followed)
    return;
  GstWebRTCPeerConnectionState connection = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
  g_object_get(webrtcbin, "connection-state", &connection, nullptr);
  followed->connection_.store(connection, std::memory_order_release);
}

// On the thread of the DTLS element whose connection changed.
void PeerState::on_transport_state(GObject* transport, GParamSpec*, gpointer state) {
  if (auto followed = state_of(state))
    followed->take_transport_state(transport);
}

} // namespace kavro::webrtc

/*
 * Checks, at the moment of the call, whether the DTLS transport beneath a connection has closed or
 * failed. Both public checks end in one helper that follows an owner's "transport" property to
 * that transport's state. The data channels' SCTP transport is asked before the transceivers'
 * senders. Nothing is cached, so each call reads the stack's properties again.
 */
#include "webrtc/detail/peer_end.hpp"

#include "webrtc/detail/gst_ptr.hpp"

namespace kavro::webrtc {
namespace {

// The DTLS transport under `owner` (an SCTP transport or an RTP sender) has closed or failed.
bool owned_transport_ended(gpointer owner) {
  if (owner == nullptr)
    return false;
  GstWebRTCDTLSTransport* raw = nullptr;
  g_object_get(owner, "transport", &raw, nullptr);
  // g_object_get hands over a reference, so the result is wrapped before the null test and
  // released on each path.
  gst::ObjectPtr<GstWebRTCDTLSTransport> transport(raw);
  if (!transport)
    return false;
  GstWebRTCDTLSTransportState state = GST_WEBRTC_DTLS_TRANSPORT_STATE_NEW;
  g_object_get(transport.get(), "state", &state, nullptr);
  return state == GST_WEBRTC_DTLS_TRANSPORT_STATE_CLOSED ||
         state == GST_WEBRTC_DTLS_TRANSPORT_STATE_FAILED;
}

} // namespace

bool transceiver_transport_ended(GstWebRTCRTPTransceiver* transceiver) {
  if (transceiver == nullptr)
    return false;
  GstWebRTCRTPSender* raw_sender = nullptr;
  g_object_get(transceiver, "sender", &raw_sender, nullptr);
  gst::ObjectPtr<GstWebRTCRTPSender> sender(raw_sender);
  return owned_transport_ended(sender.get());
}

bool peer_transport_ended(GstElement* webrtcbin) {
  GstWebRTCSCTPTransport* raw_sctp = nullptr;
  g_object_get(webrtcbin, "sctp-transport", &raw_sctp, nullptr);
  gst::ObjectPtr<GstWebRTCSCTPTransport> sctp(raw_sctp);
  if (owned_transport_ended(sctp.get()))
    return true;
  GArray* transceivers = nullptr;
  g_signal_emit_by_name(webrtcbin, "get-transceivers", &transceivers);
  if (transceivers == nullptr)
    return false;
  bool ended = false;
  // Stops at the first ended transport: if the second of three has failed, the third is not read.
  for (guint i = 0; i < transceivers->len && !ended; ++i)
    ended = transceiver_transport_ended(g_array_index(transceivers, GstWebRTCRTPTransceiver*, i));
  g_array_unref(transceivers);
  return ended;
}

} // namespace kavro::webrtc

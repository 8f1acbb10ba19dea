#pragma once

// A viewer that closes its peer ends the DTLS session with a close_notify while ICE stays up,
// and webrtcbin derives the connection's state from ICE and DTLS in a way that keeps calling
// such a connection connected for as long as ICE is. The DTLS transport's own state shows the
// end.

#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>

namespace kavro::webrtc {

// True once the transport shared by the transceiver's sections is closed or has failed.
bool transceiver_transport_ended(GstWebRTCRTPTransceiver* transceiver);

// True once the transport under the data channels or under any media section is closed or has
// failed; false while nothing is negotiated.
bool peer_transport_ended(GstElement* webrtcbin);

} // namespace kavro::webrtc

#pragma once

// What a host peer's RTP sessions do with the feedback viewers send. The host only sends media:
// nothing upstream of its payloaders reads transport feedback, and it sends no feedback of its
// own about media it receives, so two pieces of per-packet work are left out:
// - each transport-wide feedback packet (a viewer sends one for about every frame of every track)
//   would go upstream as an "RTPTWCCPackets" event, which the bundle's funnel copies to every
//   track of the connection: per frame, work in proportion to the connection's tracks. The event
//   stops where the session hands it upstream; the session's own statistics keep it.
// - every feedback packet would be kept for two seconds, in a list sorted on each insert, only to
//   suppress duplicates of feedback the host never sends.

#include <gst/gst.h>

namespace kavro::webrtc {

inline constexpr const char* kTransportFeedbackEvent = "RTPTWCCPackets";

// Applies to every RTP session the webrtcbin creates from now on; call it before negotiation.
void trim_sender_feedback(GstElement* webrtcbin);

} // namespace kavro::webrtc

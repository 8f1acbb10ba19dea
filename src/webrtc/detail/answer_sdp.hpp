#pragma once

// The answer text webrtcbin's local description becomes.

#include <gst/sdp/sdp.h>
#include <optional>
#include <string>
#include <vector>

namespace kavro::webrtc {

struct AnsweredTrack {
  std::string mid;
  std::string stream_id;
  std::string track_id;
};

// webrtcbin names a sending track after its transceiver in the ssrc-level msid; each bound
// track's section gets the track's own identifiers there and as a media-level msid line. With
// `max_message_size`, the data-channel section declares it, so that the viewer may send messages
// up to that size (without the line a peer assumes 65536 bytes).
// Adds "max-message-size" with `size` to each data-channel section that has none.
void declare_max_message_size(GstSDPMessage& sdp, unsigned size);

std::string answer_sdp_text(const GstSDPMessage& local, const std::vector<AnsweredTrack>& tracks,
                            std::optional<unsigned> max_message_size);

} // namespace kavro::webrtc

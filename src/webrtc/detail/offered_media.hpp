#pragma once

// What an offer's media sections propose, read from its SDP, and the codec the host answers with
// on each: one H.264 payload type per video section, Opus 48000/2 for audio.

#include "webrtc/detail/gst_ptr.hpp"

#include <cstdint>
#include <gst/sdp/sdp.h>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kavro::webrtc {

inline constexpr const char* kTransportWideCcUri =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";

// Why an offer cannot be answered; the m-line's index follows.
inline constexpr const char* kNoSupportedH264 =
    "no supported H.264 payload type in the offer's video m-line ";
inline constexpr const char* kNoSupportedOpus =
    "no Opus 48000/2 payload type in the offer's audio m-line ";

enum class MediaKind { Video, Audio, Application, Other };

struct OfferedCodec {
  int payload_type = 0;
  std::string encoding; // as written in the rtpmap line ("H264", "opus")
  int clock_rate = 0;
  int channels = 0; // 0 when the rtpmap line names none
  std::vector<std::pair<std::string, std::string>> format_parameters; // the fmtp line, in order
  std::vector<std::string> feedback; // "nack", "nack pli", "ccm fir", "transport-cc", ...
};

struct OfferedMedia {
  MediaKind kind = MediaKind::Other;
  std::vector<OfferedCodec> codecs; // in the order of the m-line's formats
  std::optional<int> transport_wide_cc_id;
};

std::vector<OfferedMedia> read_offered_media(const GstSDPMessage& sdp);

// The codec a track is bound to, with what the answer echoes of the offer.
struct ChosenCodec {
  MediaKind kind = MediaKind::Video;
  int payload_type = 0;
  int clock_rate = 0;
  std::vector<std::string> feedback; // the offer's feedback entries that the host supports
  std::optional<int> transport_wide_cc_id;
};

// The first of the section's payload types that is H.264 at 90000 Hz with a packetization mode
// and profile the host registers; nothing when there is none.
std::optional<ChosenCodec> choose_h264(const OfferedMedia& media);
// The first payload type that is Opus at 48000 Hz with two channels.
std::optional<ChosenCodec> choose_opus(const OfferedMedia& media);

// The transceiver's codec preferences: just the chosen payload type, so the answer carries one.
// The format parameters are left out: webrtcbin answers with the offer's own, and with them in
// the preferences the payloader would refuse every stream of another H.264 profile or level,
// which the host forwards as the phone encodes it.
gst::CapsPtr codec_preferences(const ChosenCodec& codec, std::uint32_t ssrc);
// What the payloader must produce for the chosen codec (payload type, ssrc, header extension).
gst::CapsPtr payloader_caps(const ChosenCodec& codec, std::uint32_t ssrc);

} // namespace kavro::webrtc

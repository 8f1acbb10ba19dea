#pragma once

#include <expected>
#include <string>

namespace kavro::webrtc {

// Proof that the GStreamer stack is initialised and has every element a peer connection is built
// from; peer connections are made only through it.
struct WebRtcApi {};

// Which group of elements a failed check belongs to: the codec elements (sources, payloaders,
// caps filters) or the RTP processing around them (RTP bin, NACK retransmission, transport-wide
// congestion control, ICE, DTLS/SRTP and SCTP).
struct WebRtcApiError {
  enum class Step { Codecs, Interceptors };
  Step step = Step::Codecs;
  std::string text;
};

// Initialises GStreamer and checks the element factories once per process; later calls give the
// first call's outcome.
std::expected<WebRtcApi, WebRtcApiError> build_webrtc_api();

} // namespace kavro::webrtc

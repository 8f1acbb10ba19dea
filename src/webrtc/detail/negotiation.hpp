#pragma once

// The steps that every answering peer shares: composing the stack, creating the connection,
// applying the offer, making and applying the answer and waiting for ICE gathering. Failures name
// their step; the shard accept and the single-device answer word them differently.

#include "webrtc/detail/answer_sdp.hpp"
#include "webrtc/detail/gst_ptr.hpp"
#include "webrtc/detail/offered_media.hpp"
#include "webrtc/detail/peer_connection.hpp"
#include "webrtc/ice_server.hpp"
#include "webrtc/session_description.hpp"

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kavro::webrtc {

enum class NegotiationStep {
  Codecs,
  Interceptors,
  NewPeerConnection,
  SetRemoteDescription,
  CreateAnswer,
  SetLocalDescription,
  MissingLocalDescription,
};

struct NegotiationFailure {
  NegotiationStep step;
  std::string text; // the stack's text; empty for MissingLocalDescription
};

template <class T> using NegotiationResult = std::expected<T, NegotiationFailure>;

NegotiationResult<std::shared_ptr<PeerConnection>>
create_answering_peer(const std::vector<IceServer>& ice_servers);

// The offer's media sections; none when the SDP does not parse (applying it then fails).
std::vector<OfferedMedia> offered_media_of(const SessionDescription& offer);

struct AnswerOptions {
  std::chrono::milliseconds gathering_limit;
  // The first relay candidate ends the wait for gathering.
  bool stop_at_relay_candidate = false;
  // Set when the offer cannot be answered with the host's codecs: creating the answer fails
  // with this text once the offer was applied.
  std::optional<std::string> codec_refusal;
  // Declared in the answer before webrtcbin applies it: webrtcbin sends no message above the
  // smaller of the two sides' sizes, and takes 65536 bytes for a side that declares none.
  std::optional<unsigned> max_message_size;
};

// Applies the offer, makes and applies the answer, waits for gathering (it never fails for
// lack of time) and gives the local description with the candidates gathered by then.
boost::asio::awaitable<NegotiationResult<gst::SdpMessagePtr>>
negotiate_answer(std::shared_ptr<PeerConnection> peer, SessionDescription offer,
                 AnswerOptions options);

// The section each track was bound to, for naming them in the answer.
std::vector<AnsweredTrack> answered_tracks(const std::vector<std::shared_ptr<SampleTrack>>& tracks);

} // namespace kavro::webrtc

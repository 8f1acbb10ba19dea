/*
 * Carries out one answering exchange on a PeerConnection and reports the step at which it broke
 * off. create_answering_peer builds the connection and turns each set-up error into a
 * NegotiationFailure. negotiate_answer then applies the offer, makes and applies the answer, and
 * waits on a one-slot channel that the connection's callbacks signal. offered_media_of parses the
 * offer on its own, without a connection, so codecs can be chosen apart from the exchange.
 */
#include "webrtc/detail/negotiation.hpp"

#include "core/async/mpsc.hpp"
#include "core/async/time.hpp"
#include "webrtc/detail/answer_sdp.hpp"
#include "webrtc/detail/ice_config.hpp"
#include "webrtc/detail/webrtc_api.hpp"

#include <string_view>
#include <variant>

namespace kavro::webrtc {

NegotiationResult<std::shared_ptr<PeerConnection>>
create_answering_peer(const std::vector<IceServer>& ice_servers) {
  auto api = build_webrtc_api();
  if (!api) {
    // Any step other than Codecs is reported as Interceptors.
    return std::unexpected(NegotiationFailure{api.error().step == WebRtcApiError::Step::Codecs
                                                  ? NegotiationStep::Codecs
                                                  : NegotiationStep::Interceptors,
                                              api.error().text});
  }
  auto ice = ice_config_from(ice_servers);
  if (!ice) {
    return std::unexpected(
        NegotiationFailure{NegotiationStep::NewPeerConnection, ice.error().message});
  }
  auto peer = PeerConnection::create(*api, *ice);
  if (!peer) {
    return std::unexpected(
        NegotiationFailure{NegotiationStep::NewPeerConnection, peer.error().message});
  }
  return std::move(*peer);
}

std::vector<OfferedMedia> offered_media_of(const SessionDescription& offer) {
  GstSDPMessage* raw = nullptr;
  if (gst_sdp_message_new_from_text(offer.sdp.c_str(), &raw) != GST_SDP_OK) {
    // The parser may leave a message behind even when it fails, and no smart pointer owns it yet.
    if (raw != nullptr)
      gst_sdp_message_free(raw);
    return {};
  }
  gst::SdpMessagePtr message(raw);
  return read_offered_media(*message);
}

namespace {

std::unexpected<NegotiationFailure> failed(NegotiationStep step, std::string text) {
  return std::unexpected(NegotiationFailure{step, std::move(text)});
}

// The leading blank ties the match to the candidate's type field.
bool is_relay(std::string_view candidate) {
  return candidate.find(" typ relay") != std::string_view::npos;
}

} // namespace

boost::asio::awaitable<NegotiationResult<gst::SdpMessagePtr>>
negotiate_answer(std::shared_ptr<PeerConnection> peer, SessionDescription offer,
                 AnswerOptions options) {
  if (auto applied = co_await peer->set_remote_description(offer.type, offer.sdp); !applied) {
    co_return failed(NegotiationStep::SetRemoteDescription, applied.error().message);
  }
  // Gathering complete and the first relay candidate both end the wait; a signal that finds the
  // queue full, or its receiver gone after the answer, is dropped.
  auto [signal, signalled] = async::mpsc::channel<std::monostate>(1);
  // Set before the local description is applied, because that is what starts gathering and a relay
  // candidate could otherwise go by unseen.
  if (options.stop_at_relay_candidate) {
    peer->on_local_candidate([signal](std::string_view candidate) mutable {
      if (is_relay(candidate))
        (void)signal.try_send(std::monostate{});
    });
  }
  // Checked only now, so an offer that webrtcbin rejects is still reported as SetRemoteDescription
  // even when a refusal was set.
  if (options.codec_refusal) {
    co_return failed(NegotiationStep::CreateAnswer, std::move(*options.codec_refusal));
  }
  auto answer = co_await peer->create_answer();
  if (!answer)
    co_return failed(NegotiationStep::CreateAnswer, answer.error().message);
  if (options.max_message_size)
    declare_max_message_size(*(*answer)->sdp, *options.max_message_size);
  // Registered before the answer is applied, so that the completion cannot be missed.
  peer->on_gathering_complete([signal]() mutable { (void)signal.try_send(std::monostate{}); });
  if (auto applied = co_await peer->set_local_description(**answer); !applied) {
    co_return failed(NegotiationStep::SetLocalDescription, applied.error().message);
  }
  (void)co_await async::timeout(options.gathering_limit, signalled.recv());
  // A timeout gets here as well. The description is read back because the candidates were gathered
  // after create_answer returned. It is missing when the connection was closed during the wait.
  auto local = peer->local_description();
  if (!local)
    co_return failed(NegotiationStep::MissingLocalDescription, std::string());
  co_return std::move(*local);
}

std::vector<AnsweredTrack>
answered_tracks(const std::vector<std::shared_ptr<SampleTrack>>& tracks) {
  std::vector<AnsweredTrack> answered;
  for (const auto& track : tracks) {
    // A track without a mid is left out, so the result can be shorter than the input and its
    // indexes need not match.
    if (auto mid = track->mid()) {
      answered.push_back(AnsweredTrack{*mid, track->stream_id(), track->track_id()});
    }
  }
  return answered;
}

} // namespace kavro::webrtc

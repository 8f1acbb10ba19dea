/*
 * Answers one viewer's offer with a peer that has one video and one audio track and a bounded
 * queue for control messages. answer_preview_offer parses the offer, picks codecs with plan_media,
 * adds both tracks and sets the data-channel handler before it negotiates. The result is filled in
 * along the way and is returned only if each step succeeds. The channel handler shares the queue's
 * sending end and the drop counter with that result.
 */
#include "webrtc/single_device_peer.hpp"

#include "webrtc/detail/answer_sdp.hpp"
#include "webrtc/detail/channel_routing.hpp"
#include "webrtc/detail/negotiation.hpp"
#include "webrtc/detail/peer_connection.hpp"
#include "webrtc/detail/sample_track.hpp"
#include "webrtc/session_description.hpp"

namespace kavro::webrtc {
namespace {

// Unlike the shard's errors, the text carries no step name; only a missing local description
// replaces it with a fixed message.
TransportError single_failure(const NegotiationFailure& failure) {
  if (failure.step == NegotiationStep::MissingLocalDescription) {
    return TransportError::negotiation(std::string(kMissingLocalAnswer));
  }
  return TransportError::negotiation(failure.text);
}

// The offer's first video and first audio section carry the two tracks.
struct MediaPlan {
  std::optional<ChosenCodec> video;
  std::optional<ChosenCodec> audio;
  std::optional<std::string> refusal;
};

// Takes the sections in the offer's order and looks at one of each kind. For audio, video, video,
// Opus is chosen from section 0 and H.264 from section 1, and section 2 is ignored. A kind that
// the offer lacks leaves its codec empty without a refusal.
MediaPlan plan_media(const std::vector<OfferedMedia>& media) {
  MediaPlan plan;
  bool video_seen = false;
  bool audio_seen = false;
  for (std::size_t index = 0; index < media.size(); ++index) {
    // Starts empty for each section, so a refusal is joined with the index of the section that
    // caused it.
    std::optional<std::string_view> missing;
    if (media[index].kind == MediaKind::Video && !video_seen) {
      // Set before the codec is known: a second video section is not tried when the first has no
      // usable H.264.
      video_seen = true;
      plan.video = choose_h264(media[index]);
      if (!plan.video)
        missing = kNoSupportedH264;
    } else if (media[index].kind == MediaKind::Audio && !audio_seen) {
      audio_seen = true;
      plan.audio = choose_opus(media[index]);
      if (!plan.audio)
        missing = kNoSupportedOpus;
    }
    // The first failure in offer order is kept. If video in section 0 and audio in section 1 both
    // fail, the text is kNoSupportedH264 followed by 0.
    if (missing && !plan.refusal)
      plan.refusal = std::string(*missing) + std::to_string(index);
  }
  return plan;
}

} // namespace

boost::asio::awaitable<TransportResult<SingleDevicePeer>>
answer_preview_offer(std::string_view offer, std::vector<IceServer> ice_servers,
                     std::chrono::milliseconds gathering_limit) {
  if (offer.empty() || offer.size() > kMaxSingleOfferBytes) {
    co_return transport_failure(TransportError::invalid_offer(std::string(kSdpSizeInvalid)));
  }
  auto description = read_session_description(offer);
  if (!description) {
    co_return transport_failure(TransportError::invalid_offer(description.error().message));
  }
  auto created = create_answering_peer(ice_servers);
  if (!created)
    co_return transport_failure(single_failure(created.error()));
  std::shared_ptr<PeerConnection> connection = std::move(*created);

  // Must come before negotiate_answer, which takes the description by move.
  auto plan = plan_media(offered_media_of(*description));
  SingleDevicePeer result;
  result.peer = connection;
  // Both tracks are added whatever the offer holds, with an empty codec where none was chosen.
  // They share one stream id, which groups picture and sound for the viewer.
  auto video = connection->add_track(TrackSpec{MediaKind::Video, std::string(kSingleVideoTrackId),
                                               std::string(kSingleStreamId), plan.video});
  if (!video)
    co_return transport_failure(TransportError::negotiation(video.error().message));
  auto audio = connection->add_track(TrackSpec{MediaKind::Audio, std::string(kSingleAudioTrackId),
                                               std::string(kSingleStreamId), plan.audio});
  if (!audio)
    co_return transport_failure(TransportError::negotiation(audio.error().message));
  result.video_track = *video;
  result.audio_track = *audio;

  // The receiving end goes to the caller, while the channel handler below keeps a copy of the
  // sending end.
  auto [control, control_messages] = async::mpsc::channel<Bytes>(kSingleControlQueueCapacity);
  result.control_messages = std::move(control_messages);
  // The handler and the result share this counter, so it lives as long as either of them; the
  // result sees it as const and can only read it.
  auto dropped = std::make_shared<std::atomic<std::uint64_t>>(0);
  result.dropped_control_messages = dropped;
  connection->on_data_channel([control, dropped](const std::shared_ptr<DataChannel>& channel) {
    route_single_data_channel(channel, control, dropped);
  });

  // No message size limit is given here, nor to answer_sdp_text below, whereas the shard answer
  // passes one to both.
  auto local = co_await negotiate_answer(
      connection, std::move(*description),
      AnswerOptions{gathering_limit, true, std::move(plan.refusal), std::nullopt});
  if (!local)
    co_return transport_failure(single_failure(local.error()));
  std::string sdp = answer_sdp_text(**local, answered_tracks({*video, *audio}), std::nullopt);
  result.answer_sdp = write_session_description(SessionDescription{SdpType::Answer, sdp});
  co_return result;
}

} // namespace kavro::webrtc

/*
 * Answers a viewer's offer with one peer connection that sends an H.264 track for each phone.
 * accept_shard_offer checks sizes and ids before it creates a connection, plans a codec per phone
 * from the offer's video sections, adds the tracks, connects the message queues and only then
 * negotiates. The tracks and queues end up in the ShardPeer that is returned with the answer text.
 * Failed negotiation steps become a TransportError through shard_failure, which puts the step's
 * name before the failure's text.
 */
#include "webrtc/shard_peer.hpp"

#include "webrtc/detail/answer_sdp.hpp"
#include "webrtc/detail/channel_routing.hpp"
#include "webrtc/detail/negotiation.hpp"
#include "webrtc/detail/offered_media.hpp"
#include "webrtc/detail/peer_connection.hpp"
#include "webrtc/detail/sample_track.hpp"
#include "webrtc/detail/shard_streams.hpp"
#include "webrtc/session_description.hpp"

#include <string_view>
#include <unordered_set>

namespace kavro::webrtc {
namespace {

// Each name ends in a colon and a space, so the failure's text can follow directly: CreateAnswer
// with the text "x" gives "create_answer: x".
std::string_view step_prefix(NegotiationStep step) {
  switch (step) {
  case NegotiationStep::Codecs:
    return "register_default_codecs: ";
  case NegotiationStep::Interceptors:
    return "register_default_interceptors: ";
  case NegotiationStep::NewPeerConnection:
    return "new_peer_connection: ";
  case NegotiationStep::SetRemoteDescription:
    return "set_remote_description: ";
  case NegotiationStep::CreateAnswer:
    return "create_answer: ";
  case NegotiationStep::SetLocalDescription:
    return "set_local_description: ";
  case NegotiationStep::MissingLocalDescription:
    break;
  }
  return "";
}

// A missing local description gets a fixed message and failure.text is left out; it is handled
// first because step_prefix has no name for that step.
TransportError shard_failure(const NegotiationFailure& failure) {
  if (failure.step == NegotiationStep::MissingLocalDescription) {
    return TransportError::negotiation(std::string(kMissingShardAnswer));
  }
  return TransportError::negotiation(std::string(step_prefix(failure.step)) + failure.text);
}

// The unsigned type matters: bytes from 0x80 up, as in UTF-8 ids, compare greater than 0x20 and
// pass, while a signed char would make them negative and refuse them.
bool valid_device_id_byte(unsigned char byte) {
  return byte > 0x20 && byte != 0x7f;
}

// The codec of each phone's track: the i-th video section of the offer carries the i-th phone.
// A phone beyond the offer's video sections gets no codec and its track writes nothing.
struct VideoPlan {
  std::vector<std::optional<ChosenCodec>> codecs;
  std::optional<std::string> refusal;
};

// `index` counts all sections and `next` only the video ones. For audio, video, video and two
// phones, codecs[0] comes from section 1 and codecs[1] from section 2. The loop ends once each
// phone has a section, so surplus video sections cannot cause a refusal.
VideoPlan plan_video(const std::vector<OfferedMedia>& media, std::size_t devices) {
  VideoPlan plan;
  plan.codecs.resize(devices);
  std::size_t next = 0;
  for (std::size_t index = 0; index < media.size() && next < devices; ++index) {
    if (media[index].kind != MediaKind::Video)
      continue;
    plan.codecs[next] = choose_h264(media[index]);
    // The first section without a usable codec decides the refusal, and the number added is its
    // place among all sections, not the phone's. The plan only records it; negotiate_answer
    // receives it later.
    if (!plan.codecs[next] && !plan.refusal) {
      plan.refusal = std::string(kNoSupportedH264) + std::to_string(index);
    }
    // A section counts even when no codec was found, otherwise the phones after it would move to
    // the wrong sections.
    ++next;
  }
  return plan;
}

} // namespace

bool valid_shard_device_ids(const std::vector<std::string>& device_ids) {
  // The views point into device_ids, which stays unchanged while the set exists, so no id is
  // copied.
  std::unordered_set<std::string_view> seen;
  for (const auto& id : device_ids) {
    if (id.empty() || id.size() > kMaxDeviceIdBytes)
      return false;
    for (unsigned char byte : id) {
      if (!valid_device_id_byte(byte))
        return false;
    }
    if (!seen.insert(id).second)
      return false;
  }
  return true;
}

// `offer` is only a view: its bytes must still exist when the coroutine starts to run, but they
// are not read after the co_await.
boost::asio::awaitable<TransportResult<ShardAnswer>>
accept_shard_offer(std::string_view offer, std::vector<std::string> device_ids,
                   std::vector<IceServer> ice_servers, std::chrono::milliseconds gathering_limit) {
  if (offer.empty() || offer.size() > kMaxShardOfferBytes) {
    co_return transport_failure(TransportError::invalid_offer(std::string(kShardSdpSizeInvalid)));
  }
  if (device_ids.empty() || device_ids.size() > kMaxShardDevices) {
    co_return transport_failure(TransportError::negotiation(std::string(kShardDeviceCountInvalid)));
  }
  if (!valid_shard_device_ids(device_ids)) {
    co_return transport_failure(TransportError::negotiation(std::string(kShardDeviceIdsInvalid)));
  }
  auto description = read_session_description(offer);
  if (!description) {
    co_return transport_failure(
        TransportError::invalid_offer("parse_remote_offer: " + description.error().message));
  }
  auto created = create_answering_peer(ice_servers);
  if (!created)
    co_return transport_failure(shard_failure(created.error()));
  std::shared_ptr<PeerConnection> connection = std::move(*created);

  // The plan has to be made before negotiation, which takes the description by move.
  auto plan = plan_video(offered_media_of(*description), device_ids.size());
  auto shard = std::make_shared<ShardPeer>();
  shard->peer = connection;
  shard->video_tracks.reserve(device_ids.size());
  // Keeps the order of device_ids for the answer text, since the unordered map of the shard does
  // not.
  std::vector<std::shared_ptr<SampleTrack>> tracks;
  for (std::size_t index = 0; index < device_ids.size(); ++index) {
    const std::string& id = device_ids[index];
    auto track = connection->add_track(TrackSpec{MediaKind::Video, id, id, plan.codecs[index]});
    if (!track) {
      co_return transport_failure(
          TransportError::negotiation("add_video_track:" + id + ": " + track.error().message));
    }
    tracks.push_back(*track);
    shard->video_tracks.emplace(id, std::move(*track));
  }

  // The queues and the channel handler are in place before negotiation starts, so a channel the
  // viewer opens finds its route.
  auto routing = attach_shard_queues(*shard);
  take_shard_messages_from_streams(connection->webrtcbin(), routing.inbox);
  // The handler takes its own copy of the inbox pointer; this must come before routing is moved
  // into the next handler.
  connection->on_stopping([inbox = routing.inbox] { inbox->close(); });
  connection->on_data_channel(
      [routing = std::move(routing)](const std::shared_ptr<DataChannel>& channel) {
        route_shard_data_channel(channel, routing);
      });

  auto local = co_await negotiate_answer(
      connection, std::move(*description),
      AnswerOptions{gathering_limit, false, std::move(plan.refusal), kShardMaxMessageSize});
  if (!local)
    co_return transport_failure(shard_failure(local.error()));
  std::string sdp = answer_sdp_text(**local, answered_tracks(tracks), kShardMaxMessageSize);
  co_return ShardAnswer{std::move(shard),
                        write_session_description(SessionDescription{SdpType::Answer, sdp})};
}

} // namespace kavro::webrtc

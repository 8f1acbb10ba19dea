#pragma once

// One phone for one viewer (a single-phone viewer or the local preview): an H.264 and an Opus
// track and the viewer's control channel.

#include "core/async/mpsc.hpp"
#include "webrtc/ice_server.hpp"
#include "webrtc/shard_peer.hpp"
#include "webrtc/transport_error.hpp"

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::webrtc {

class PeerConnection;
class SampleTrack;

inline constexpr std::size_t kMaxSingleOfferBytes = 262144;
inline constexpr std::string_view kSdpSizeInvalid = "SDP size is invalid";
inline constexpr std::string_view kMissingLocalAnswer = "missing local SDP answer";
inline constexpr std::string_view kSingleStreamId = "zelt-host";
inline constexpr std::string_view kSingleVideoTrackId = "android-screen";
inline constexpr std::string_view kSingleAudioTrackId = "android-audio";

struct SingleDevicePeer {
  std::shared_ptr<PeerConnection> peer;
  std::shared_ptr<SampleTrack> video_track;
  std::shared_ptr<SampleTrack> audio_track;
  // Payloads of the viewer's "zelt-control-v1" channel, at most 256 unread.
  async::mpsc::Receiver<std::vector<std::uint8_t>> control_messages;
  // Control messages lost so far: larger than a control message may be, or the queue was full.
  std::shared_ptr<const std::atomic<std::uint64_t>> dropped_control_messages;
  std::string answer_sdp; // {"type":"answer","sdp":...}
};

// Answers one offer for one phone. The answer waits for ICE gathering to complete or for the
// first relay candidate, at most `gathering_limit`. Errors carry the failing library's text
// alone.
boost::asio::awaitable<TransportResult<SingleDevicePeer>>
answer_preview_offer(std::string_view offer, std::vector<IceServer> ice_servers,
                     std::chrono::milliseconds gathering_limit = kIceGatheringLimit);

} // namespace kavro::webrtc

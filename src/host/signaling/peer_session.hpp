#pragma once

// A single-phone viewer of an "offer": answered with an H.264 and an Opus track, fed a bootstrap
// of the phone's recent units and then its live units, latency before completeness; a focused
// viewer also hears the phone, from the first live frame on. The task always tells the cloud how
// the session ended, unless it was cancelled.

#include "host/capture/capture_entries.hpp"
#include "host/signaling/detail/viewer_sessions.hpp"
#include "host/signaling/session_rules.hpp"
#include "webrtc/single_device_peer.hpp"

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace kavro::host {

inline constexpr std::chrono::seconds kPeerConnectLimit{12};

struct PeerSessionOptions {
  std::chrono::nanoseconds connect_limit = kPeerConnectLimit;
  std::chrono::milliseconds gathering_limit = webrtc::kIceGatheringLimit;
  SessionWriteLimits limits;
};

// Success when the capture ended and the peer was closed; otherwise the failure text.
boost::asio::awaitable<Status> run_peer_session_only(OfferSession session,
                                                     PeerSessionOptions options = {});

// The session, then its "end" to the cloud.
boost::asio::awaitable<void> run_peer_session(OfferSession session,
                                              PeerSessionOptions options = {});

// One access unit as a 50 ms sample under `limit`; a write still running at the limit is
// abandoned. A failed write leaves its error in `error`.
boost::asio::awaitable<WriteOutcome>
write_video_within(const webrtc::SingleDevicePeer& peer, webrtc::SampleBytes bytes,
                   std::chrono::nanoseconds limit, std::optional<webrtc::TransportError>& error);

// The next unit of a live session's video, or none once the capture has ended; a lag makes the
// session wait for a keyframe.
boost::asio::awaitable<std::optional<EncodedAccessUnit>> next_live_unit(VideoReceiver& video,
                                                                        LiveState& state);

// Writes the phone's Opus packets to the peer until the audio capture closes or it is aborted.
boost::asio::awaitable<void> forward_session_audio(HostRuntime runtime, std::string adb_serial,
                                                   std::shared_ptr<webrtc::SingleDevicePeer> peer,
                                                   std::chrono::nanoseconds write_limit);

} // namespace kavro::host

#pragma once

// The local preview of a USB phone over WebRTC: the front end's offer is answered with an H.264
// and an Opus track, and a detached session feeds the phone's shared video into the track (the
// cached keyframe once connected, then live units from a keyframe on) and, for the focused
// preview, its sound once video flows. A session ends when the capture ends or a write fails on
// a closed connection; nothing records it.

#include "core/result.hpp"
#include "host/capture/host_runtime.hpp"
#include "host/signaling/session_rules.hpp"
#include "local/local_context.hpp"
#include "webrtc/ice_server.hpp"
#include "webrtc/single_device_peer.hpp"

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace kavro::local {

inline constexpr std::chrono::seconds kPreviewConnectLimit{3};

struct PreviewSettings {
  std::chrono::nanoseconds connect_limit = kPreviewConnectLimit;
  std::chrono::milliseconds gathering_limit = webrtc::kIceGatheringLimit;
  // An unfocused preview writes every live unit, the keyframe after a wait included, within
  // 250 ms.
  host::SessionWriteLimits limits{.keyframe_after_wait = std::chrono::milliseconds(250)};
};

// `run_preview_session`: the session task's body.
boost::asio::awaitable<void> run_preview_session(host::HostRuntime runtime, std::string serial,
                                                 std::shared_ptr<webrtc::SingleDevicePeer> peer,
                                                 bool focused, PreviewSettings settings = {});

// Answers the offer for `serial` and starts its session detached; the answer, or the transport's
// display text.
boost::asio::awaitable<Result<std::string>>
start_preview_session(host::HostRuntime runtime, std::string serial, std::string offer,
                      bool focused, std::vector<webrtc::IceServer> ice_servers,
                      PreviewSettings settings);

// `local_preview_offer`.
boost::asio::awaitable<Result<std::string>>
local_preview_offer(LocalContext local, std::string device_id, std::string offer, bool focused,
                    std::vector<webrtc::IceServer> ice_servers);

} // namespace kavro::local

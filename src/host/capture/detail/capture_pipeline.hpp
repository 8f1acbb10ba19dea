#pragma once

// One run of a phone's shared video capture: the encoder the adaptation chooses, a turn at the
// start gate, a raw H.264 stream of its own, cut into access units and published to the
// capture's broadcast, keyframe cache and bootstrap queue until the stream ends, nobody listens,
// the phone's captures are stopped or the adaptation asks for a restart.

#include "core/async/watch.hpp"
#include "core/result.hpp"
#include "host/capture/host_runtime.hpp"

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace kavro::host {

inline constexpr std::string_view kTransportDisconnected =
    "USB transport generation was disconnected";
inline constexpr std::string_view kCandidateRestart = "encoder adaptation candidate restart";
inline constexpr std::string_view kDefaultRestore = "encoder adaptation default restore";
inline constexpr std::string_view kCandidateSelected = "encoder adaptation candidate selected";
inline constexpr std::string_view kFirstFrameTimeout = "encoder adaptation first frame timeout";
inline constexpr std::string_view kFirstFrameTimeoutReason =
    "candidate_first_decodable_frame_timeout";

// A run that ended because the adaptation asked for a restart: no failure of the encoder in use.
// Reported as one, it would reject the candidate the restart is about to try.
bool is_adaptation_restart(std::string_view reason);

// Success when the stream ended or nobody listens any more; else the reason as error text.
boost::asio::awaitable<Status> run_capture_pipeline(
    HostRuntime runtime, std::string serial, VideoSender sender,
    std::shared_ptr<KeyframeCache> keyframe_cache, std::shared_ptr<BootstrapQueue> bootstrap_queue,
    async::watch::Receiver<bool> disconnected, std::shared_ptr<IdleForwarders> idle_forwarders);

// The properties that identify the phone across serials, "name=value" joined by "|", or
// "volatile:" and the serial when fewer than two answer.
boost::asio::awaitable<std::string> read_device_identity(adb::AdbTool adb, std::string serial);

} // namespace kavro::host

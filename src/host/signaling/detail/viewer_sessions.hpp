#pragma once

// What the dispatcher hands to a viewer session it starts, and the runners that serve them. A
// build without viewer sessions answers every offer with an "end" that says so.

#include "core/async/mpsc.hpp"
#include "core/uuid.hpp"
#include "host/capture/host_runtime.hpp"
#include "host/signaling/detail/host_signal.hpp"
#include "host/signaling/detail/peer_handover.hpp"

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::host {

inline constexpr std::string_view kViewerSessionsUnavailable =
    "viewer sessions are not available in this build";

// The sending end of a connection's outgoing queue; sessions hold copies.
using SignalingWriter = async::mpsc::Sender<std::string>;

// A single-phone viewer of an "offer".
struct OfferSession {
  Uuid session_id;
  std::string sdp;
  std::string adb_serial;
  std::vector<webrtc::IceServer> ice_servers;
  bool focus = false;
  std::filesystem::path adb_path;
  std::filesystem::path scrcpy_server_path;
  HostRuntime runtime;
  SignalingWriter writer;
  FirstSampleSender first_sample;
};

// The phones of a "shard_offer", as received.
struct ShardSession {
  Uuid session_id;
  std::string sdp;
  std::vector<ShardDevice> devices;
  std::vector<webrtc::IceServer> ice_servers;
  HostRuntime runtime;
  std::filesystem::path adb_path;
  std::filesystem::path scrcpy_server_path;
  SignalingWriter writer;
};

// Each session runner gives the body of the session's task, which the dispatcher starts; a
// runner must take what it needs as parameters of the body, not as captures.
struct ViewerSessionRunners {
  std::function<boost::asio::awaitable<void>(OfferSession)> start_offer;
  std::function<boost::asio::awaitable<void>(ShardSession)> start_shard;
  // Starts the watcher that keeps online phones' captures warm; called through
  // `ensure_device_watcher_once`.
  std::function<void(const HostRuntime& runtime, const std::filesystem::path& adb_path)>
      ensure_device_watcher;
};

// Sessions that report "end" with kViewerSessionsUnavailable at once; no watcher.
ViewerSessionRunners unavailable_viewer_session_runners();
// The runners this build has.
ViewerSessionRunners viewer_session_runners();

// Calls `runners.ensure_device_watcher` unless `started` was already set: each start of the host
// service asks for the watcher, and a second watcher would tear captures down twice. The
// program's flag is its host context's.
void ensure_device_watcher_once(const ViewerSessionRunners& runners, const HostRuntime& runtime,
                                const std::filesystem::path& adb_path, std::atomic<bool>& started);

} // namespace kavro::host

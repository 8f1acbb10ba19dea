#pragma once

// A viewer's shard: checks the phones of a "shard_offer", answers it with one video track per
// phone, and once connected forwards every phone's capture while the control and file channels
// serve the viewer. The first forwarder to end (the peer failed or closed) ends it all; the
// stream then reports the end to the log and to the cloud.

#include "host/capture/rtc_stats_sampler.hpp"
#include "host/channels/control_channel.hpp"
#include "host/channels/file_requests.hpp"
#include "host/signaling/detail/viewer_sessions.hpp"

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string_view>

namespace kavro::host {

inline constexpr std::string_view kInvalidShardSize = "invalid shard size";
inline constexpr std::string_view kInvalidShardDeviceMapping = "invalid shard device mapping";
inline constexpr std::chrono::seconds kShardConnectLimit{12};

// The session, its channels and its statistics log to the context of the session's runtime.
struct ShardSessionOptions {
  std::chrono::nanoseconds connect_limit = kShardConnectLimit;
  std::chrono::milliseconds gathering_limit = webrtc::kIceGatheringLimit;
  ControlChannelOptions control;
  FileChannelOptions files;
};

// Success, or the failure text the stream reports.
boost::asio::awaitable<Status> run_shard_session(ShardSession session, ShardSessionOptions options);

// The session, then SHARD_SESSION_ENDED or SHARD_SESSION_FAILED and an "end" to the cloud. A
// cancelled stream reports nothing.
boost::asio::awaitable<void> run_shard_stream(ShardSession session, ShardSessionOptions options);

} // namespace kavro::host

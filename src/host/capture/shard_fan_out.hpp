#pragma once

// One phone's video to one viewer's shard peer: a bootstrap that begins with a keyframe, then
// every live unit, a fresh bootstrap on every refresh request, and a resynchronisation at the
// next keyframe after falling behind or a failed write.

#include "core/async/mpsc.hpp"
#include "core/result.hpp"
#include "host/capture/host_runtime.hpp"
#include "webrtc/shard_peer.hpp"

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace kavro::host {

inline constexpr std::string_view kSharedPeerClosed = "shared peer closed";
// Refresh requests waiting for one forwarder; a request to a full channel is dropped, since the
// bootstraps already asked for bring the viewer the same picture.
inline constexpr std::size_t kRefreshCapacity = 16;

struct RefreshRequest {};
using RefreshSender = async::mpsc::Sender<RefreshRequest>;
using RefreshReceiver = async::mpsc::Receiver<RefreshRequest>;
std::pair<RefreshSender, RefreshReceiver> refresh_channel();
// Asks for a refresh without waiting; a full or closed channel drops it.
void request_video_refresh(RefreshSender& sender);

// Runs until its session cancels it; ends by itself only with kSharedPeerClosed.
boost::asio::awaitable<Status> forward_shard_video(HostRuntime runtime, std::string device_id,
                                                   std::string adb_serial,
                                                   std::shared_ptr<webrtc::ShardPeer> shard,
                                                   RefreshReceiver refresh);

// VIDEO_WEBRTC_WRITE for keyframes and every 20th unit, VIDEO_WEBRTC_WRITE_DELAY when the unit
// waited more than 100 ms since its capture.
void log_video_webrtc_write(const HostRuntime& runtime, std::string_view device_id,
                            std::string_view adb_serial, const EncodedAccessUnit& unit,
                            std::string_view write_path);

} // namespace kavro::host

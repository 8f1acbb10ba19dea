#pragma once

// One RTC_PERF_HOST event per second for a shard session: the summary of its peer
// connection's statistics, as the stack reports them at that moment.

#include "core/uuid.hpp"
#include "host/capture/host_context.hpp"
#include "webrtc/shard_peer.hpp"

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string_view>

namespace kavro::host {

inline constexpr std::string_view kRtcStatsNote =
    "Values are the WebRTC stack's native statistics; \"unavailable\" marks a metric the stack "
    "does not expose.";

// Never ends by itself; its session aborts it. Ticks on the context's time, logs to its log.
boost::asio::awaitable<void>
sample_rtc_stats(HostContext context, std::shared_ptr<webrtc::ShardPeer> shard, Uuid session_id);

} // namespace kavro::host

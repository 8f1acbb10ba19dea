#pragma once

// One RTC_PERF_HOST event per second for a shard session: the summary of its peer
// connection's statistics, as the stack reports them at that moment.

#include "core/async/time.hpp"
#include "core/uuid.hpp"
#include "shell/host_events.hpp"
#include "webrtc/shard_peer.hpp"

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string_view>

namespace kavro::host {

inline constexpr std::string_view kRtcStatsNote =
    "Values are the WebRTC stack's native statistics; \"unavailable\" marks a metric the stack "
    "does not expose.";

struct RtcSamplerOptions {
  // The host diagnostics log when empty.
  shell::HostEventLog events;
  const async::TimeSource* time = &async::steady_time();
};

// Never ends by itself; its session aborts it.
boost::asio::awaitable<void> sample_rtc_stats(std::shared_ptr<webrtc::ShardPeer> shard,
                                              Uuid session_id, RtcSamplerOptions options = {});

} // namespace kavro::host

/*
 * Reads one peer connection's statistics once a second and records a summary of each reading, in a
 * loop with no exit of its own.
 */
#include "host/capture/rtc_stats_sampler.hpp"

#include "core/async/interval.hpp"
#include "host/capture/detail/rtc_stats_summary.hpp"
#include "webrtc/rtc_stats.hpp"

namespace kavro::host {

boost::asio::awaitable<void>
sample_rtc_stats(HostContext context, std::shared_ptr<webrtc::ShardPeer> shard, Uuid session_id) {
  const async::TimeSource& time = context.time();
  async::Interval ticks(std::chrono::seconds(1), time.now(), time);
  for (;;) {
    co_await ticks.tick();
    auto root = co_await webrtc::rtc_stats_to_json(*shard);
    // A failed read does not end the loop: an object holding the error's message is summarized
    // instead.
    const json::Value summary =
        summarize_rtc_stats(root ? *root : json::Value{{"unavailable", root.error().message}});
    context.record(
        "RTC_PERF_HOST",
        {{"note", kRtcStatsNote}, {"sessionId", session_id.to_string()}, {"stats", summary}});
  }
}

} // namespace kavro::host

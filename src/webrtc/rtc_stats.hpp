#pragma once

// A shard peer's statistics report as JSON: one member per statistics object under its id, each
// holding its members under their W3C names. The stack's own names are rendered in that form
// ("bytes-sent" becomes "bytesSent", an address "ip"), timestamps are seconds since 1970, and an
// outbound stream names its phone's track in "trackIdentifier".

#include "core/json/value.hpp"
#include "core/result.hpp"
#include "webrtc/shard_peer.hpp"

#include <boost/asio/awaitable.hpp>

namespace kavro::webrtc {

inline constexpr std::string_view kStatsUnavailable = "statistics report unavailable";

boost::asio::awaitable<Result<json::Value>> rtc_stats_to_json(const ShardPeer& shard);

} // namespace kavro::webrtc

#pragma once

// The summary of a WebRTC statistics report that the sampler logs: the selected candidate pair
// with its two candidates, and every outbound video stream. Members it cannot find read
// "unavailable"; it never fails.

#include "core/json/value.hpp"

#include <optional>
#include <string_view>

namespace kavro::host {

inline constexpr std::string_view kStatUnavailable = "unavailable";
inline constexpr std::string_view kRootNotObject = "native stats root is not an object";

json::Value summarize_rtc_stats(const json::Value& root);
json::Value summarize_ice_candidate(const json::Value& root, std::optional<std::string_view> id);
std::optional<json::Value> summarize_outbound_video(const json::Value& stats);

} // namespace kavro::host

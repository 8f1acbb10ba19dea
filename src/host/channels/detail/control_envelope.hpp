#pragma once

// The messages of a shard's control channel and what becomes of each before anything runs: the
// envelope record, the chain of filters that decides whether its event is executed, and the
// details of the latency records that follow one event from the viewer to the phone.

#include "adb/input_event.hpp"
#include "core/json/record.hpp"
#include "core/json/value.hpp"
#include "core/result.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kavro::host {

inline constexpr std::string_view kControlLatency = "CONTROL_LATENCY";
inline constexpr std::string_view kStaleControlGuard = "existing stale-control guard";
// An accepted event that later events of its phone pushed out of the full lane.
inline constexpr std::string_view kSupersededControl = "superseded in a full control lane";
// An accepted event still waiting in its phone's lane when the consumer ended with its session.
inline constexpr std::string_view kSessionEndedControl = "session ended before its turn";
inline constexpr std::string_view kAckUnavailable = "unavailable";
inline constexpr std::string_view kClockDeltaNote =
    "requires synchronized Viewer and Host wall clocks";

struct ShardControlEnvelope {
  std::string device_id;
  std::int64_t sequence = 0;
  std::optional<std::uint64_t> viewer_sent_at_ms;
  std::optional<std::uint64_t> viewer_buffered_amount;
  std::optional<adb::InputEvent> event;
  bool request_video_refresh = false;

  static constexpr auto json_record = json::record(
      "struct ShardControlEnvelope", json::field("device_id", &ShardControlEnvelope::device_id),
      json::field("sequence", &ShardControlEnvelope::sequence),
      json::optional_field("viewer_sent_at_ms", &ShardControlEnvelope::viewer_sent_at_ms),
      json::optional_field("viewer_buffered_amount", &ShardControlEnvelope::viewer_buffered_amount),
      json::optional_field("event", &ShardControlEnvelope::event),
      json::optional_field("request_video_refresh", &ShardControlEnvelope::request_video_refresh));
};

// One data-channel message as an envelope: exactly one JSON value, blanks after it.
Result<ShardControlEnvelope> read_shard_control_envelope(std::span<const std::uint8_t> message);

enum class EnvelopeRoute {
  // A fresh bootstrap for the device; the event, if any, is discarded unlogged.
  refresh,
  // No event: nothing is logged.
  ignored,
  // Logged as received, then dropped: unknown or uncontrollable device, a sequence below 1 or
  // not above the device's last accepted one.
  received_only,
  execute,
};

// Where the envelope goes, given whether its device is controllable in this session and the
// last sequence accepted for it (0 when none).
EnvelopeRoute route_control_envelope(const ShardControlEnvelope& envelope, bool controllable,
                                     std::int64_t last_sequence);

// The RECEIVE record's details. The clock delta is the host's receive time minus the viewer's
// send time, null when the viewer gave none or the difference leaves 64 bits.
struct ReceiveFigures {
  std::uint64_t queue_depth = 0;
  std::uint64_t queue_wait_ms = 0;
  std::int64_t receive_timestamp_ms = 0;
};
json::Value receive_latency_details(const ShardControlEnvelope& envelope,
                                    std::string_view event_kind, const ReceiveFigures& figures);

} // namespace kavro::host

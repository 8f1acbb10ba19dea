/*
 * Parses a control message, decides from its flags, event and sequence what becomes of it, and
 * builds the details of its RECEIVE record. Routing keeps no state: the caller supplies the last
 * accepted sequence and has to advance it itself.
 */
#include "host/channels/detail/control_envelope.hpp"

#include "core/text/byte_text.hpp"

namespace kavro::host {
namespace {

// Wide enough for any difference of a signed and an unsigned 64-bit value.
__extension__ typedef __int128 Wide;

} // namespace

Result<ShardControlEnvelope> read_shard_control_envelope(std::span<const std::uint8_t> message) {
  return json::read_record<ShardControlEnvelope>(text::as_text(message));
}

EnvelopeRoute route_control_envelope(const ShardControlEnvelope& envelope, bool controllable,
                                     std::int64_t last_sequence) {
  if (envelope.request_video_refresh)
    return EnvelopeRoute::refresh;
  if (!envelope.event)
    return EnvelopeRoute::ignored;
  // Sequences may skip ahead but not repeat or go back: after 7, another 7 is only logged while 8
  // or 12 executes. With 0 for none accepted yet, 1 is the first that passes.
  if (!controllable || envelope.sequence < 1 || envelope.sequence <= last_sequence)
    return EnvelopeRoute::received_only;
  return EnvelopeRoute::execute;
}

json::Value receive_latency_details(const ShardControlEnvelope& envelope,
                                    std::string_view event_kind, const ReceiveFigures& figures) {
  json::Value delta = nullptr;
  if (envelope.viewer_sent_at_ms) {
    // Both sides are widened first, since subtracting an unsigned 64-bit value from a signed one
    // would wrap: received at 1000 and sent at 1500 must give -500.
    const Wide difference = static_cast<Wide>(figures.receive_timestamp_ms) -
                            static_cast<Wide>(*envelope.viewer_sent_at_ms);
    if (difference >= INT64_MIN && difference <= INT64_MAX)
      delta = static_cast<std::int64_t>(difference);
  }
  // Absent viewer figures stay null, so the record has the same keys either way.
  json::Value sent = nullptr;
  if (envelope.viewer_sent_at_ms)
    sent = *envelope.viewer_sent_at_ms;
  json::Value buffered = nullptr;
  if (envelope.viewer_buffered_amount)
    buffered = *envelope.viewer_buffered_amount;
  return json::Value{{"ack", kAckUnavailable},
                     {"clockDeltaNote", kClockDeltaNote},
                     {"deviceId", envelope.device_id},
                     {"event", event_kind},
                     {"eventId", envelope.sequence},
                     {"phase", "RECEIVE"},
                     {"receiveQueueDepth", figures.queue_depth},
                     {"receiveQueueWaitMs", figures.queue_wait_ms},
                     {"receiveTimestampMs", figures.receive_timestamp_ms},
                     {"viewerBufferedAmount", std::move(buffered)},
                     {"viewerSentTimestampMs", std::move(sent)},
                     {"viewerToHostClockDeltaMs", std::move(delta)}};
}

} // namespace kavro::host

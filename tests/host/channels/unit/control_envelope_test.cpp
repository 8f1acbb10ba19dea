// The control channel's envelope, the filters before execution and the RECEIVE details.
#include "host/channels/detail/control_envelope.hpp"

#include <gtest/gtest.h>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::host {
namespace {

// Views the characters as unsigned bytes without copying them. The length goes along, so the
// reader gets exactly the characters of the text and no terminator.
Result<ShardControlEnvelope> read_envelope_text(std::string_view text) {
  return read_shard_control_envelope(
      {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

// An envelope comes either as an object with named fields or as an array whose fields go by
// position. One table holds both, so a rule can be compared across the two forms.
TEST(ControlChannelEnvelope, reads_both_forms_and_refuses_what_breaks_a_rule) {
  struct Case {
    std::string_view text;
    bool readable;
  };
  // The sequence is a signed 64-bit integer: -4 is read, while 1.5 and 9223372036854775808, one
  // past the largest, are not. The viewer's send time is unsigned, so 18446744073709551615 fits
  // and -1 does not. An unknown key is skipped with all that is nested in it, but a repeated known
  // key is refused. Spaces may follow the closing brace, other text may not. The array form may
  // stop after its two required fields, yet a seventh element is refused.
  const std::vector<Case> cases{
      {R"({"device_id":"d","sequence":1,"event":{"type":"tap","payload":{"x":1,"y":2}}})", true},
      {R"(["d",2,null,null,{"type":"key","payload":{"key":"home"}}])", true},
      {R"(["d",2])", true},
      {R"({"device_id":"d","sequence":3,"unknown":[1,{"a":2}]}  )", true},
      {R"({"device_id":"d","sequence":-4})", true},
      {R"({"device_id":"d","sequence":1,"viewer_sent_at_ms":18446744073709551615})", true},
      {R"({"sequence":1})", false},
      {R"({"device_id":"d"})", false},
      {R"({"device_id":"d","sequence":1.5})", false},
      {R"({"device_id":"d","sequence":9223372036854775808})", false},
      {R"({"device_id":"d","sequence":1,"request_video_refresh":null})", false},
      {R"({"device_id":"d","sequence":1,"viewer_sent_at_ms":-1})", false},
      {R"({"device_id":"d","sequence":1,"viewer_buffered_amount":18446744073709551616})", false},
      {R"({"device_id":"d","device_id":"e","sequence":1})", false},
      {R"(["d",1,null,null,null,false,7])", false},
      {R"({"device_id":"d","sequence":1} x)", false},
      {R"({"device_id":"d","sequence":1,"event":{"type":"tap"}})", false},
      {R"({"device_id":"d","sequence":1,"event":3})", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(read_envelope_text(c.text).has_value(), c.readable) << c.text;

  // Reading succeeds is not enough: this array stops after its event, so the refresh flag it
  // leaves out has to come back as false.
  auto array = read_envelope_text(R"(["d",2,null,null,{"type":"key","payload":{"key":"home"}}])");
  ASSERT_TRUE(array);
  EXPECT_FALSE(array->request_video_refresh);
  // Stops the case here when there is no event, since the next line dereferences it.
  ASSERT_TRUE(array->event);
  EXPECT_EQ(adb::input_event_kind_name(*array->event), "key");
}

TEST(ControlChannelEnvelope, routes_by_refresh_event_permission_and_sequence) {
  // Wake needs no payload, so it serves as the event wherever a case only asks whether there is
  // one.
  auto envelope = [](std::int64_t sequence, bool event, bool refresh) {
    ShardControlEnvelope e;
    e.device_id = "d";
    e.sequence = sequence;
    if (event)
      e.event = adb::InputEvent{adb::InputEvent::Wake{}};
    e.request_video_refresh = refresh;
    return e;
  };
  // Here `last` is the highest sequence already executed for the device, which the caller keeps
  // and passes in.
  struct Case {
    std::int64_t sequence;
    bool event;
    bool refresh;
    bool controllable;
    std::int64_t last;
    EnvelopeRoute route;
  };
  // A refresh wins over everything else: it is routed as such with an event beside it and also
  // without permission to control. An event runs only with permission and a sequence above the
  // last one. With last at 5, sequences 3 and 5 are merely received and 6 runs; with last at 0,
  // neither 0 nor -4 runs.
  const std::vector<Case> cases{
      {1, true, false, true, 0, EnvelopeRoute::execute},
      {7, true, true, true, 0, EnvelopeRoute::refresh},
      {7, false, true, false, 0, EnvelopeRoute::refresh},
      {1, false, false, true, 0, EnvelopeRoute::ignored},
      {1, true, false, false, 0, EnvelopeRoute::received_only},
      {0, true, false, true, 0, EnvelopeRoute::received_only},
      {-4, true, false, true, 0, EnvelopeRoute::received_only},
      {5, true, false, true, 5, EnvelopeRoute::received_only},
      {3, true, false, true, 5, EnvelopeRoute::received_only},
      {6, true, false, true, 5, EnvelopeRoute::execute},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(
        route_control_envelope(envelope(c.sequence, c.event, c.refresh), c.controllable, c.last),
        c.route)
        << c.sequence << " " << c.last;
  }

  // Sequences 5, 3, 5, 6 for one device: 5 and 6 run.
  std::int64_t last = 0;
  std::vector<std::int64_t> executed;
  for (std::int64_t sequence : {5, 3, 5, 6}) {
    // Only an executed envelope moves `last`. If 3 moved it too, it would fall from 5 to 3 and the
    // second 5 would run again.
    if (route_control_envelope(envelope(sequence, true, false), true, last) ==
        EnvelopeRoute::execute) {
      executed.push_back(sequence);
      last = sequence;
    }
  }
  EXPECT_EQ(executed, (std::vector<std::int64_t>{5, 6}));
}

// The delta is the host's receive time minus the viewer's send time, so it is negative when the
// viewer's clock is ahead: 1000 - 1100 gives -100.
TEST(ControlChannelEnvelope, receive_details_carry_the_clock_delta_or_null) {
  struct Case {
    std::optional<std::uint64_t> sent;
    std::int64_t received;
    json::Value delta;
  };
  // The send time is unsigned and the delta signed, so the subtraction has to be checked at its
  // edge. 0 - 9223372036854775808 is exactly INT64_MIN and still fits; a send time one higher does
  // not. Receiving at 1 instead of 0 brings the result back to -9223372036854775807.
  const std::vector<Case> cases{
      {std::nullopt, 1000, nullptr},
      {900, 1000, 100},
      {1100, 1000, -100},
      {0, 0, 0},
      // Beyond 64 bits either way: written as null, the envelope still handled.
      {18446744073709551615ull, 0, nullptr},
      {9223372036854775809ull, 0, nullptr},
      {9223372036854775808ull, 0, INT64_MIN},
      {9223372036854775808ull, 1, -9223372036854775807ll},
  };
  for (const auto& c : cases) {
    ShardControlEnvelope envelope;
    envelope.device_id = "dev";
    envelope.sequence = 3;
    envelope.viewer_sent_at_ms = c.sent;
    // The braces hold the queue depth, the queue wait in milliseconds and the receive time, in
    // that order.
    const auto details = receive_latency_details(envelope, "tap", {2, 5, c.received});
    EXPECT_EQ(details["viewerToHostClockDeltaMs"], c.delta) << c.received;
    // The send time is reported even when the delta is null for being out of range. It is null
    // only when the viewer sent none.
    EXPECT_EQ(details["viewerSentTimestampMs"], c.sent ? json::Value(*c.sent) : json::Value());
  }
  ShardControlEnvelope envelope;
  envelope.device_id = "dev";
  envelope.sequence = -4;
  envelope.viewer_buffered_amount = 64;
  const auto details = receive_latency_details(envelope, "wake", {2, 5, 1000});
  // Compares the whole object, so a field added or dropped shows up here. Without a send time both
  // its key and the delta's stay in place with null, and a negative sequence goes through
  // unchanged as the event id.
  EXPECT_EQ(details, (json::Value{{"ack", "unavailable"},
                                  {"clockDeltaNote", kClockDeltaNote},
                                  {"deviceId", "dev"},
                                  {"event", "wake"},
                                  {"eventId", -4},
                                  {"phase", "RECEIVE"},
                                  {"receiveQueueDepth", 2},
                                  {"receiveQueueWaitMs", 5},
                                  {"receiveTimestampMs", 1000},
                                  {"viewerBufferedAmount", 64},
                                  {"viewerSentTimestampMs", nullptr},
                                  {"viewerToHostClockDeltaMs", nullptr}}));
}

} // namespace
} // namespace kavro::host

/*
 * Asks webrtcbin for its statistics and rebuilds the reply as JSON. rtc_stats_to_json first
 * collects what the reply lacks (time, ICE state, device of each video SSRC) into a StatsContext,
 * then awaits the promise and passes each nested structure to stats_object. That converts the
 * fields generically through w3c_name and convert, and afterwards patches the members whose name
 * or value must differ. The shard must stay alive across the await, as the webrtcbin pointer is
 * borrowed from its peer.
 */
#include "webrtc/rtc_stats.hpp"

#include "core/clock.hpp"
#include "webrtc/connection.hpp"
#include "webrtc/detail/peer_connection.hpp"
#include "webrtc/detail/promise_reply.hpp"
#include "webrtc/detail/sample_track.hpp"

#include <cctype>
#include <cmath>
#include <gst/webrtc/webrtc.h>
#include <string>
#include <unordered_map>

namespace kavro::webrtc {
namespace {

// "bytes-sent" as "bytesSent".
std::string w3c_name(std::string_view name) {
  std::string out;
  bool upper = false;
  for (const char c : name) {
    // A hyphen is dropped and marks the next character, so "round-trip-time" gives
    // "roundTripTime"; several hyphens in a row act as one.
    if (c == '-') {
      upper = true;
      continue;
    }
    // The cast to unsigned char is needed because toupper is undefined for negative char values.
    out.push_back(upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c);
    upper = false;
  }
  return out;
}

// The class reference must be held while the nick is read, and the nick is copied before it is
// released. A value the enum does not define gives an empty string.
std::string enum_nick(const GValue* value) {
  GEnumClass* type = static_cast<GEnumClass*>(g_type_class_ref(G_VALUE_TYPE(value)));
  const GEnumValue* found = g_enum_get_value(type, g_value_get_enum(value));
  std::string nick = found != nullptr ? found->value_nick : "";
  g_type_class_unref(type);
  return nick;
}

// JSON has no form for NaN or infinity, so these become null.
json::Value number(double value) {
  return std::isfinite(value) ? json::Value(value) : json::Value(nullptr);
}

// Compares exact fundamental types, except for enums, which are matched by kind because every enum
// has its own GType. Signed and unsigned integers stay apart, which the SSRC test in stats_object
// depends on.
json::Value convert(const GValue* value) {
  const GType type = G_VALUE_TYPE(value);
  if (type == G_TYPE_BOOLEAN)
    return g_value_get_boolean(value) != FALSE;
  if (type == G_TYPE_INT)
    return g_value_get_int(value);
  if (type == G_TYPE_UINT)
    return g_value_get_uint(value);
  if (type == G_TYPE_INT64)
    return g_value_get_int64(value);
  if (type == G_TYPE_UINT64)
    return g_value_get_uint64(value);
  if (type == G_TYPE_DOUBLE)
    return number(g_value_get_double(value));
  if (type == G_TYPE_FLOAT)
    return number(g_value_get_float(value));
  if (type == G_TYPE_STRING) {
    const char* text = g_value_get_string(value);
    return text != nullptr ? json::Value(text) : json::Value(nullptr);
  }
  if (G_TYPE_IS_ENUM(type))
    return enum_nick(value);
  // Types not handled above, a nested structure for example, keep their member with a null value.
  return nullptr;
}

// The W3C forms of the values whose names differ from the stack's.
std::string candidate_type(const std::string& nick) {
  if (nick == "server-reflexive")
    return "srflx";
  if (nick == "peer-reflexive")
    return "prflx";
  // The other nicks already have their W3C form. An empty one comes from enum_nick when the value
  // is unknown.
  return nick.empty() ? "unspecified" : nick;
}

// Filled once per report, so that its objects share one timestamp and one view of the ICE state.
struct StatsContext {
  double now_seconds = 0;
  bool ice_connected = false;
  std::unordered_map<std::uint64_t, std::string> track_of_ssrc;
};

json::Value stats_object(const GstStructure* stats, const StatsContext& context) {
  json::Value object = json::Value::object();
  const int fields = gst_structure_n_fields(stats);
  for (int i = 0; i < fields; ++i) {
    const char* name = gst_structure_nth_field_name(stats, i);
    const GValue* value = gst_structure_get_value(stats, name);
    object[w3c_name(name)] = convert(value);
  }
  // Must follow the loop, as it replaces a timestamp the stack may have supplied with the report's
  // own.
  object["timestamp"] = context.now_seconds;
  if (object.contains("address") && !object.contains("ip"))
    object["ip"] = object["address"];
  if (object.contains("candidateType") && object["candidateType"].is_string())
    object["candidateType"] = candidate_type(object["candidateType"].get<std::string>());
  // The stack's type is an enum that convert() has turned into its nick, hence the comparison with
  // strings.
  const auto type = object.value("type", std::string());
  if ((type == "outbound-rtp" || type == "inbound-rtp") && object.contains("ssrc") &&
      object["ssrc"].is_number_unsigned()) {
    const auto track = context.track_of_ssrc.find(object["ssrc"].get<std::uint64_t>());
    if (track != context.track_of_ssrc.end()) {
      // The map holds video tracks only, so a match also settles the kind. A stream with an
      // unknown SSRC, such as audio, stays as it is.
      object["trackIdentifier"] = track->second;
      if (!object.contains("kind"))
        object["kind"] = "video";
    }
  }
  // The stack reports neither nomination nor state of a pair; the pair it names is the one in
  // use while ICE is connected.
  if (type == "candidate-pair" && context.ice_connected && object.contains("localCandidateId") &&
      object.contains("remoteCandidateId")) {
    if (!object.contains("nominated"))
      object["nominated"] = true;
    if (!object.contains("state"))
      object["state"] = "succeeded";
  }
  return object;
}

} // namespace

boost::asio::awaitable<Result<json::Value>> rtc_stats_to_json(const ShardPeer& shard) {
  if (!shard.peer || is_peer_closed(shard.peer))
    co_return fail(kStatsUnavailable);
  GstElement* webrtc = shard.peer->webrtcbin();
  StatsContext context;
  // Milliseconds become fractional seconds: 1700000000500 gives 1700000000.5.
  context.now_seconds = static_cast<double>(unix_millis(system_clock().now_utc())) / 1000.0;
  GstWebRTCICEConnectionState ice = GST_WEBRTC_ICE_CONNECTION_STATE_NEW;
  g_object_get(webrtc, "ice-connection-state", &ice, nullptr);
  context.ice_connected = ice == GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED ||
                          ice == GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED;
  for (const auto& [device, track] : shard.video_tracks)
    context.track_of_ssrc[track->ssrc()] = device;
  // The null pad asks for the whole connection's statistics instead of one pad's.
  auto reply = co_await await_promise_reply(
      [&](GstPromise* promise) { g_signal_emit_by_name(webrtc, "get-stats", nullptr, promise); });
  if (!reply)
    co_return fail(kStatsUnavailable);
  json::Value root = json::Value::object();
  const int fields = gst_structure_n_fields(reply.get());
  for (int i = 0; i < fields; ++i) {
    const char* id = gst_structure_nth_field_name(reply.get(), i);
    const GValue* value = gst_structure_get_value(reply.get(), id);
    // Only nested structures are statistics objects; other fields of the reply are passed over.
    if (G_VALUE_TYPE(value) != GST_TYPE_STRUCTURE)
      continue;
    auto object = stats_object(gst_value_get_structure(value), context);
    // Set after the conversion, so the member always equals the key the object is stored under.
    object["id"] = id;
    root[id] = std::move(object);
  }
  co_return root;
}

} // namespace kavro::webrtc

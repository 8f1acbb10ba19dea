#pragma once

// The messages of the signaling WebSocket: one JSON document per text frame, its kind in "type".
// From the cloud, `HostSignal`; to the cloud, `OutboundHostSignal`.

#include "adb/input_event.hpp"
#include "core/json/record.hpp"
#include "core/json/uuid_codec.hpp"
#include "core/result.hpp"
#include "core/uuid.hpp"
#include "webrtc/ice_server.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kavro::host {

// One phone of a shard offer.
struct ShardDevice {
  std::string device_id;
  std::string adb_serial;
  bool can_control = false;
  bool can_upload = false;

  static constexpr auto json_record =
      json::record("struct ShardDevice", json::field("device_id", &ShardDevice::device_id),
                   json::field("adb_serial", &ShardDevice::adb_serial),
                   json::optional_field("can_control", &ShardDevice::can_control),
                   json::optional_field("can_upload", &ShardDevice::can_upload));

  friend bool operator==(const ShardDevice&, const ShardDevice&) = default;
};

namespace signal {

// A single-phone viewer. The array form may leave out only `ice_servers` and `quality`; the
// serial needs its element (null for none), since the cloud always sends it.
struct Offer {
  Uuid session_id;
  std::string sdp;
  std::optional<std::string> quality;
  std::optional<std::string> adb_serial;
  std::optional<std::vector<webrtc::IceServer>> ice_servers;

  static constexpr auto json_record = json::record(
      "struct variant HostSignal::Offer", json::field("session_id", &Offer::session_id),
      json::field("sdp", &Offer::sdp), json::optional_field("quality", &Offer::quality),
      json::field("adb_serial", &Offer::adb_serial),
      json::optional_field("ice_servers", &Offer::ice_servers));
};

// Carries nothing the host uses.
struct Ice {
  static constexpr auto json_record = json::record("struct variant HostSignal::Ice");
};

struct End {
  Uuid session_id;

  static constexpr auto json_record =
      json::record("struct variant HostSignal::End", json::field("session_id", &End::session_id));
};

struct Control {
  std::string adb_serial;
  std::int64_t sequence = 0;
  adb::InputEvent event;

  static constexpr auto json_record = json::record(
      "struct variant HostSignal::Control", json::field("adb_serial", &Control::adb_serial),
      json::field("sequence", &Control::sequence), json::field("event", &Control::event));
};

struct ShardOffer {
  Uuid session_id;
  std::string sdp;
  std::vector<ShardDevice> devices;
  std::vector<webrtc::IceServer> ice_servers;

  static constexpr auto json_record = json::record(
      "struct variant HostSignal::ShardOffer", json::field("session_id", &ShardOffer::session_id),
      json::field("sdp", &ShardOffer::sdp), json::field("devices", &ShardOffer::devices),
      json::optional_field("ice_servers", &ShardOffer::ice_servers));
};

// Any other "type": read and ignored, so that the cloud can add kinds.
struct Unsupported {
  static constexpr auto json_record = json::record("struct variant HostSignal::Unsupported");
};

} // namespace signal

struct HostSignal {
  using Kind = std::variant<signal::Offer, signal::Ice, signal::End, signal::Control,
                            signal::ShardOffer, signal::Unsupported>;
  Kind kind;
};

// The message of one text frame, or the reader's failure text.
Result<HostSignal> read_host_signal(std::string_view text);

namespace outbound {

struct RelayConfig {
  std::vector<webrtc::IceServer> ice_servers;
  static constexpr std::string_view type = "relay_config";
  static constexpr auto json_record =
      json::record("struct RelayConfig", json::field("ice_servers", &RelayConfig::ice_servers));
};

// The host's session description for a viewer's offer.
struct SessionAnswer {
  Uuid session_id;
  std::string sdp;
  static constexpr auto json_record =
      json::record("struct SessionAnswer", json::field("session_id", &SessionAnswer::session_id),
                   json::field("sdp", &SessionAnswer::sdp));
};

struct Answer : SessionAnswer {
  static constexpr std::string_view type = "answer";
};

struct ShardAnswer : SessionAnswer {
  static constexpr std::string_view type = "shard_answer";
};

struct End {
  Uuid session_id;
  std::string reason;
  static constexpr std::string_view type = "end";
  static constexpr auto json_record =
      json::record("struct End", json::field("session_id", &End::session_id),
                   json::field("reason", &End::reason));
};

} // namespace outbound

using OutboundHostSignal =
    std::variant<outbound::RelayConfig, outbound::Answer, outbound::ShardAnswer, outbound::End>;

// The compact JSON text of one outgoing frame: "type" first, then the members in order.
std::string write_outbound_signal(const OutboundHostSignal& signal);

} // namespace kavro::host

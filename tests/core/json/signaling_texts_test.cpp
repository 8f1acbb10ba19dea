// The messages of the signaling message records, reproduced with small records of the same shape.
#include "core/json/reader.hpp"
#include "core/json/record.hpp"

#include <cstdint>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace kavro::json {
namespace {

// `urls` has to be present, while the other two fall back to an empty string when absent. They are
// plain strings rather than optionals, so an explicit null is refused instead of being read as
// absent. The length messages count optional fields too, hence "3 elements" for this record.
struct IceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
  static constexpr auto json_record = record("struct IceServer", field("urls", &IceServer::urls),
                                             optional_field("username", &IceServer::username),
                                             optional_field("credential", &IceServer::credential));
};

// Both flags stay false when their members are left out. A present flag must be a JSON boolean:
// neither null nor the number 1 is converted.
struct ShardDevice {
  std::string device_id;
  std::string adb_serial;
  bool can_control = false;
  bool can_upload = false;
  static constexpr auto json_record =
      record("struct ShardDevice", field("device_id", &ShardDevice::device_id),
             field("adb_serial", &ShardDevice::adb_serial),
             optional_field("can_control", &ShardDevice::can_control),
             optional_field("can_upload", &ShardDevice::can_upload));
};

// `adb_serial` is declared with `field` although its type is optional, which makes the two input
// forms differ. An object may omit the key and gets nullopt, but an array must supply the element,
// if only as null. `quality` and `ice_servers` use `optional_field` and may be missing in both
// forms.
struct Offer {
  std::string session_id;
  std::string sdp;
  std::optional<std::string> quality;
  std::optional<std::string> adb_serial;
  std::optional<std::vector<IceServer>> ice_servers;
  static constexpr auto json_record = record(
      "struct variant HostSignal::Offer", field("session_id", &Offer::session_id),
      field("sdp", &Offer::sdp), optional_field("quality", &Offer::quality),
      field("adb_serial", &Offer::adb_serial), optional_field("ice_servers", &Offer::ice_servers));
};

struct End {
  std::string session_id;
  static constexpr auto json_record =
      record("struct variant HostSignal::End", field("session_id", &End::session_id));
};

// `event` keeps whatever JSON value arrives, object or array alike, but the member itself must be
// there. `sequence` accepts only integers in the signed 64-bit range.
struct Control {
  std::string adb_serial;
  std::int64_t sequence = 0;
  Value event;
  static constexpr auto json_record =
      record("struct variant HostSignal::Control", field("adb_serial", &Control::adb_serial),
             field("sequence", &Control::sequence), field("event", &Control::event));
};

// Here `ice_servers` is a plain vector, unlike the optional one in `Offer`: leaving it out gives
// an empty list, and null is an error.
struct ShardOffer {
  std::string session_id;
  std::string sdp;
  std::vector<ShardDevice> devices;
  std::vector<IceServer> ice_servers;
  static constexpr auto json_record =
      record("struct variant HostSignal::ShardOffer", field("session_id", &ShardOffer::session_id),
             field("sdp", &ShardOffer::sdp), field("devices", &ShardOffer::devices),
             optional_field("ice_servers", &ShardOffer::ice_servers));
};

// With no fields declared, an object is accepted whatever members it has, while an array with an
// element in it is refused as too long.
struct Ice {
  static constexpr auto json_record = record("struct variant HostSignal::Ice");
};

// The tag is an ordinary member with a default value, and members are written in the order
// `record` lists them, so `type` comes first in the output.
struct RelayConfig {
  std::string type = "relay_config";
  std::vector<IceServer> ice_servers;
  static constexpr auto json_record =
      record("struct RelayConfig", field("type", &RelayConfig::type),
             field("ice_servers", &RelayConfig::ice_servers));
};

struct EndMessage {
  std::string type = "end";
  std::string session_id;
  std::string reason;
  static constexpr auto json_record =
      record("struct EndMessage", field("type", &EndMessage::type),
             field("session_id", &EndMessage::session_id), field("reason", &EndMessage::reason));
};

// The members after the tag, held from the frame's text, read as the variant's record.
template <class T> std::string held_refusal(std::string_view members) {
  // Repeated members must survive parsing, because the duplicate check happens later in
  // `read_record`. With the default mode the second `sdp` would silently replace the first and no
  // refusal would come.
  auto held = parse(members, DuplicateKeys::keep_all);
  EXPECT_TRUE(held.has_value()) << members;
  auto read = read_record<T>(*held, ValueSource::held);
  EXPECT_FALSE(read.has_value()) << members;
  // If the record was wrongly accepted there is no error to look into, so an empty string is
  // returned and the caller's comparison fails as well.
  return read ? std::string() : read.error().message;
}

// The counterpart of `held_refusal` for input that must be accepted. On failure it returns a
// default-built record, so the calling test can go on to its own checks; T therefore has to be
// default constructible.
template <class T> T held_record(std::string_view members) {
  auto held = parse(members, DuplicateKeys::keep_all);
  EXPECT_TRUE(held.has_value()) << members;
  auto read = read_record<T>(*held, ValueSource::held);
  EXPECT_TRUE(read.has_value()) << members << ": " << read.error().message;
  return read ? *read : T{};
}

TEST(SignalingTexts, variant_records_refuse_with_the_listed_messages) {
  EXPECT_EQ(held_refusal<Ice>("[1]"), "invalid length 1, expected 0 elements in sequence");
  // The serial needs its element even where quality was left out before it.
  EXPECT_EQ(held_refusal<Offer>(R"(["id","sdp"])"),
            "invalid length 3, expected struct variant HostSignal::Offer with 5 elements");
  // The reported length is the index of the first element that was needed but absent. Here `sdp`
  // at index 1 is missing, giving 1; in the case above, `quality` at index 2 is skipped and
  // `adb_serial` at index 3 fails, giving 3.
  EXPECT_EQ(held_refusal<Offer>(R"(["id"])"),
            "invalid length 1, expected struct variant HostSignal::Offer with 5 elements");
  EXPECT_EQ(held_refusal<End>("[]"),
            "invalid length 0, expected struct variant HostSignal::End with 1 element");
  // An object names the missing member, where the empty array above can only report its length.
  EXPECT_EQ(held_refusal<End>("{}"), "missing field `session_id`");
  EXPECT_EQ(held_refusal<Offer>(R"({"session_id":"i","sdp":"a","sdp":"b"})"),
            "duplicate field `sdp`");
  EXPECT_EQ(held_refusal<ShardOffer>(R"({"session_id":"i","sdp":"s"})"), "missing field `devices`");
  EXPECT_EQ(
      held_refusal<ShardOffer>(R"({"session_id":"i","sdp":"s","devices":[],"ice_servers":null})"),
      "invalid type: null, expected a sequence");
  EXPECT_EQ(held_refusal<ShardOffer>(R"({"session_id":"i","sdp":"s","devices":[5]})"),
            "invalid type: integer `5`, expected struct ShardDevice");
  EXPECT_EQ(held_refusal<Offer>(R"({"session_id":"i","sdp":"s","ice_servers":["x"]})"),
            "invalid type: string \"x\", expected struct IceServer");
  // A number written with a fraction counts as floating point even when its value is whole.
  EXPECT_EQ(held_refusal<Control>(R"({"adb_serial":"s","sequence":1.0,"event":{}})"),
            "invalid type: floating point `1.0`, expected i64");
  // This is 2^63, one above the largest signed 64-bit value. It still fits an unsigned 64-bit
  // integer, so the type is right and only the value is refused.
  EXPECT_EQ(
      held_refusal<Control>(R"({"adb_serial":"s","sequence":9223372036854775808,"event":{}})"),
      "invalid value: integer `9223372036854775808`, expected i64");
  // 2^64 fits no 64-bit integer, so the parser holds it as a double and the refusal is about the
  // type, with the number printed in its shortest floating point form.
  EXPECT_EQ(
      held_refusal<Control>(R"({"adb_serial":"s","sequence":18446744073709551616,"event":{}})"),
      "invalid type: floating point `1.8446744073709552e19`, expected i64");
  EXPECT_EQ(held_refusal<Control>(R"({"adb_serial":"s","sequence":1})"), "missing field `event`");
  EXPECT_EQ(held_refusal<Control>(R"({"adb_serial":7,"sequence":1,"event":{}})"),
            "invalid type: integer `7`, expected a string");
}

TEST(SignalingTexts, member_records_refuse_with_the_listed_messages) {
  EXPECT_EQ(held_refusal<IceServer>(R"({"urls":"stun:a"})"),
            "invalid type: string \"stun:a\", expected a sequence");
  EXPECT_EQ(held_refusal<IceServer>(R"({"urls":["a"],"username":null})"),
            "invalid type: null, expected a string");
  EXPECT_EQ(held_refusal<IceServer>(R"([["a"],"u","c","x"])"),
            "invalid length 4, expected 3 elements in sequence");
  EXPECT_EQ(held_refusal<IceServer>("[]"),
            "invalid length 0, expected struct IceServer with 3 elements");
  EXPECT_EQ(held_refusal<ShardDevice>(R"({"device_id":"d","adb_serial":"s","can_control":null})"),
            "invalid type: null, expected a boolean");
  EXPECT_EQ(held_refusal<ShardDevice>(R"({"device_id":"d","adb_serial":"s","can_upload":1})"),
            "invalid type: integer `1`, expected a boolean");
  // The preview command reads its servers from the parsed arguments.
  auto parsed = parse(R"([["a"],"u","c","x"])");
  // Without `ValueSource::held` the same surplus element is reported in other words, so callers
  // must pass the source that matches where their value came from.
  EXPECT_EQ(read_record<IceServer>(*parsed).error().message,
            "invalid length 4, expected fewer elements in array");
}

TEST(SignalingTexts, absent_members_take_the_listed_values) {
  // Four elements for five fields: the nulls fill `quality` and `adb_serial`, and the trailing
  // `ice_servers` may be left off.
  Offer offer = held_record<Offer>(R"(["id","sdp",null,null])");
  EXPECT_EQ(offer.quality, std::nullopt);
  EXPECT_EQ(offer.adb_serial, std::nullopt);
  EXPECT_EQ(offer.ice_servers, std::nullopt);
  // Members are matched by name, so their order is free. `adb_serial` is absent here too, which
  // the object form allows.
  EXPECT_FALSE(held_record<Offer>(R"({"sdp":"v","session_id":"i","ice_servers":null})")
                   .ice_servers.has_value());
  EXPECT_TRUE(
      held_record<ShardOffer>(R"({"session_id":"i","sdp":"s","devices":[]})").ice_servers.empty());
  ShardDevice device = held_record<ShardDevice>(R"({"device_id":"d","adb_serial":"s"})");
  EXPECT_FALSE(device.can_control);
  EXPECT_FALSE(device.can_upload);
  IceServer server = held_record<IceServer>(R"({"urls":["turn:a"]})");
  EXPECT_EQ(server.username, "");
  EXPECT_EQ(server.credential, "");
  EXPECT_EQ(held_record<Control>(R"({"adb_serial":"s","sequence":-5,"event":["tap",{}]})").sequence,
            -5);
  // The check is inside `held_record`; the returned value has nothing to compare.
  held_record<Ice>(R"({"anything":[1,{"b":2}]})");
}

TEST(SignalingTexts, lists_of_records_read_from_text_carry_positions) {
  // Reading directly from text, without a parsed value in between, is what lets the error carry a
  // position. Column 32 is the closing quote of "x", the last byte consumed before the type was
  // refused.
  TextReader reader(R"([{"urls":["stun:a"]},{"urls":"x"}])");
  std::vector<IceServer> servers;
  auto read = Codec<std::vector<IceServer>>::read(reader, servers);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().text(),
            "invalid type: string \"x\", expected a sequence at line 1 column 32");
}

TEST(SignalingTexts, outbound_messages_are_compact_with_every_member) {
  RelayConfig relay;
  EXPECT_EQ(write_record(relay), R"({"type":"relay_config","ice_servers":[]})");
  relay.ice_servers.push_back(IceServer{{"turn:a"}, "", ""});
  // `optional_field` only relaxes reading: empty strings are still written out.
  EXPECT_EQ(
      write_record(relay),
      R"({"type":"relay_config","ice_servers":[{"urls":["turn:a"],"username":"","credential":""}]})");
  EXPECT_EQ(write_record(EndMessage{"end", "x", ""}),
            R"({"type":"end","session_id":"x","reason":""})");
}

} // namespace
} // namespace kavro::json

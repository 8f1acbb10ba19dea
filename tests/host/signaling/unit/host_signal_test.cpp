// The cloud's messages as the cloud writes them, and the refusal texts it compares.
#include "host/signaling/detail/host_signal.hpp"

#include <gtest/gtest.h>
#include <string>
#include <string_view>
#include <variant>

namespace kavro::host {
namespace {

// The tests run JSON text through read_host_signal and typed values through write_outbound_signal.
// Reading goes through two helpers: read_as demands a given variant and hands it back, and refusal
// demands an error and hands back its text. The error texts are compared word for word, down to
// the column, so any change of wording in the reader shows here. This id is the canonical form,
// lower case with hyphens, that the other spellings of the same UUID must come out as.
constexpr std::string_view kId = "67e55044-10b1-426f-9247-bb680e5fe0c8";

// A mismatch is recorded as a test failure and a default Kind is returned, so the caller runs on
// with empty fields. gtest's ASSERT macros return void and so can't be used in a function that
// returns a value.
template <class Kind> Kind read_as(std::string_view text) {
  auto read = read_host_signal(text);
  EXPECT_TRUE(read.has_value()) << text << ": " << (read ? "" : read.error().message);
  if (!read)
    return Kind{};
  EXPECT_TRUE(std::holds_alternative<Kind>(read->kind)) << text;
  if (!std::holds_alternative<Kind>(read->kind))
    return Kind{};
  return std::get<Kind>(read->kind);
}

// Text that is wrongly accepted gives an empty string, so the caller's comparison fails as well as
// the check here.
std::string refusal(std::string_view text) {
  auto read = read_host_signal(text);
  EXPECT_FALSE(read.has_value()) << text;
  return read ? std::string() : read.error().message;
}

TEST(HostSignalRead, reads_each_kind_in_both_forms) {
  // The type comes last here, so the reader can't count on seeing the tag before the variant's
  // fields.
  auto offer = read_as<signal::Offer>(
      R"({"sdp":"v=0","adb_serial":"R5","quality":"hd","ice_servers":[{"urls":["stun:a"]}],)"
      R"("session_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","type":"offer"})");
  EXPECT_EQ(offer.session_id.to_string(), kId);
  EXPECT_EQ(offer.sdp, "v=0");
  EXPECT_EQ(offer.quality, "hd");
  EXPECT_EQ(offer.adb_serial, "R5");
  ASSERT_TRUE(offer.ice_servers.has_value());
  EXPECT_EQ(offer.ice_servers->at(0).urls, std::vector<std::string>{"stun:a"});

  auto bare = read_as<signal::Offer>(
      R"({"type":"offer","session_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","sdp":"s"})");
  EXPECT_FALSE(bare.quality || bare.adb_serial || bare.ice_servers);
  // In array form the fields go by position after the tag. Four of the offer's five are given here
  // and the missing last one reads as absent, just as a null does.
  auto nulls =
      read_as<signal::Offer>(R"(["offer","67e55044-10b1-426f-9247-bb680e5fe0c8","s",null,null])");
  EXPECT_FALSE(nulls.quality || nulls.adb_serial || nulls.ice_servers);

  // The id is in upper case, and the two devices mix the object and array forms. A flag that isn't
  // given reads as false: the first device names just can_upload, the second gives just the first
  // flag by position.
  auto shard = read_as<signal::ShardOffer>(
      R"(["shard_offer","67E55044-10B1-426F-9247-BB680E5FE0C8","s",)"
      R"([{"device_id":"d1","adb_serial":"a1","can_upload":true},["d2","a2",true]]])");
  ASSERT_EQ(shard.devices.size(), 2u);
  EXPECT_EQ(shard.devices[0], (ShardDevice{"d1", "a1", false, true}));
  EXPECT_EQ(shard.devices[1], (ShardDevice{"d2", "a2", true, false}));
  EXPECT_TRUE(shard.ice_servers.empty());
  EXPECT_TRUE(read_as<signal::ShardOffer>(
                  R"({"type":"shard_offer","session_id":"{67e55044-10b1-426f-9247-bb680e5fe0c8}",)"
                  R"("sdp":"s","devices":[]})")
                  .devices.empty());

  // The event's payload stands before its type, so the kind of event must be found in either
  // order. A negative sequence is valid.
  auto control = read_as<signal::Control>(R"({"type":"control","adb_serial":"R5","sequence":-5,)"
                                          R"("event":{"payload":{"x":1,"y":2},"type":"tap"}})");
  EXPECT_EQ(control.sequence, -5);
  EXPECT_EQ(control.adb_serial, "R5");
  EXPECT_EQ(adb::input_event_kind_name(control.event), "tap");

  EXPECT_EQ(read_as<signal::End>(R"(["end","urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"])")
                .session_id.to_string(),
            kId);
  // An ice message is recognised by its tag alone: the candidate's content is accepted whatever
  // its shape, and the array form needs nothing after the tag.
  read_as<signal::Ice>(R"({"type":"ice","candidate":{"deep":[1,2,3]}})");
  read_as<signal::Ice>(R"(["ice"])");
  // Tags are case-sensitive, so "Offer" is an unknown type and not an error. Its session_id of 5
  // isn't checked, though the same kind of value is refused in an end message.
  read_as<signal::Unsupported>(R"({"type":"Offer","session_id":5})");
  read_as<signal::Unsupported>(R"( { "type" : "ping" } )");
}

// Both views point at string literals, which last as long as the program, so the table owns no
// text.
struct Refusal {
  std::string_view text;
  std::string_view message;
};

TEST(HostSignalRead, refuses_with_the_cloud_texts) {
  // Columns count from 1 and point at the last character read: in the duplicate type case, column
  // 20 is the closing quote of the second key. Both short offers report length 3, though one has
  // two fields after the tag and the other three, so the number is the index of the first field
  // that can't be left out, not a count of what was sent. The sequence 9223372036854775808 is one
  // above the largest signed 64-bit integer.
  const Refusal cases[] = {
      // The document's shape: placed.
      {R"("offer")", "invalid type: string \"offer\", expected internally tagged enum HostSignal "
                     "at line 1 column 7"},
      {"5", "invalid type: integer `5`, expected internally tagged enum HostSignal at line 1 "
            "column 1"},
      {"{}", "missing field `type` at line 1 column 2"},
      {"[]", "missing field `type` at line 1 column 2"},
      {R"({"type":"ice","type":"ice"})", "duplicate field `type` at line 1 column 20"},
      {R"({"type":5})",
       "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
      {R"({"type":"ice"} {})", "trailing characters at line 1 column 16"},
      {R"({"type":"ice"})"
       "\n[1]",
       "trailing characters at line 2 column 1"},
      // The variant's record: no position.
      {R"(["ice",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"(["offer","67e55044-10b1-426f-9247-bb680e5fe0c8","s"])",
       "invalid length 3, expected struct variant HostSignal::Offer with 5 elements"},
      {R"(["offer","67e55044-10b1-426f-9247-bb680e5fe0c8","s",null])",
       "invalid length 3, expected struct variant HostSignal::Offer with 5 elements"},
      {R"(["end"])", "invalid length 0, expected struct variant HostSignal::End with 1 element"},
      {R"({"type":"end"})", "missing field `session_id`"},
      {R"({"type":"end","session_id":"67e55044"})",
       "UUID parsing failed: invalid length: expected length 32 for simple format, found 8"},
      {R"({"type":"end","session_id":7})", "invalid type: integer `7`, expected a formatted UUID "
                                           "string"},
      {R"({"type":"offer","session_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","sdp":"a","sdp":"b"})",
       "duplicate field `sdp`"},
      {R"({"type":"shard_offer","session_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","sdp":"s",)"
       R"("devices":[],"ice_servers":null})",
       "invalid type: null, expected a sequence"},
      {R"({"type":"offer","session_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","sdp":"s",)"
       R"("ice_servers":[{"urls":"stun:a"}]})",
       "invalid type: string \"stun:a\", expected a sequence"},
      {R"({"type":"control","adb_serial":"s","sequence":1.0,"event":{}})",
       "invalid type: floating point `1.0`, expected i64"},
      {R"({"type":"control","adb_serial":"s","sequence":9223372036854775808,"event":{}})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"type":"control","adb_serial":"s","sequence":1,"event":5})",
       "invalid type: integer `5`, expected adjacently tagged enum InputEvent"},
      {R"({"type":"shard_offer","session_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","sdp":"s",)"
       R"("devices":[{"device_id":"d","adb_serial":"a","can_control":null}]})",
       "invalid type: null, expected a boolean"},
  };
  for (const auto& entry : cases)
    EXPECT_EQ(refusal(entry.text), entry.message) << entry.text;
}

TEST(HostSignalRead, refuses_a_128th_level_of_nesting) {
  // The outer object is one level, so 126 arrays inside it make 127, the deepest that is still
  // read. One more array makes the 128th and is refused.
  std::string deep = R"({"type":"ice","x":)" + std::string(126, '[') + std::string(126, ']') + "}";
  read_as<signal::Ice>(deep);
  std::string deeper =
      R"({"type":"ice","x":)" + std::string(127, '[') + std::string(127, ']') + "}";
  // rfind with position 0 tests for a prefix; the column after it is left open.
  EXPECT_EQ(refusal(deeper).rfind("recursion limit exceeded at line 1 column", 0), 0u)
      << refusal(deeper);
}

TEST(HostSignalWrite, writes_compact_messages_with_type_first) {
  // The id goes in with braces and upper case, and the expected texts below hold it in canonical
  // form. The result is dereferenced unchecked, so the literal must be a valid UUID.
  auto id = *Uuid::parse("{67E55044-10B1-426F-9247-BB680E5FE0C8}");
  EXPECT_EQ(write_outbound_signal(outbound::RelayConfig{}),
            R"({"type":"relay_config","ice_servers":[]})");
  // An empty credential is still written as a key, as are an empty server list above and an empty
  // reason below: nothing is dropped for being empty.
  EXPECT_EQ(write_outbound_signal(
                outbound::RelayConfig{{webrtc::IceServer{{"turn:a", "stun:b"}, "u", ""}}}),
            R"({"type":"relay_config","ice_servers":[{"urls":["turn:a","stun:b"],"username":"u",)"
            R"("credential":""}]})");
  // The sdp is a string that may itself hold JSON, so its quotes are escaped and it isn't nested
  // as an object.
  EXPECT_EQ(write_outbound_signal(outbound::Answer{{id, R"({"type":"answer"})"}}),
            R"({"type":"answer","session_id":"67e55044-10b1-426f-9247-bb680e5fe0c8",)"
            R"("sdp":"{\"type\":\"answer\"}"})");
  EXPECT_EQ(write_outbound_signal(outbound::ShardAnswer{{id, "x"}}),
            R"({"type":"shard_answer","session_id":"67e55044-10b1-426f-9247-bb680e5fe0c8",)"
            R"("sdp":"x"})");
  EXPECT_EQ(write_outbound_signal(outbound::End{id, ""}),
            R"({"type":"end","session_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","reason":""})");
}

} // namespace
} // namespace kavro::host

// The messages of the control event's reader, reproduced with small records of the same shape:
// payload records, the key and kind enumerations, and the kind/payload pair.
#include "core/json/reader.hpp"
#include "core/json/record.hpp"

#include <array>
#include <cstdint>
#include <gtest/gtest.h>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kavro::json {
namespace {

// The enumerators stand in the order of key_names, which ties each one to its JSON name by index.
// A new key must go into both at the same place. "delete" is a C++ keyword, hence del.
enum class Key { back, home, recent, volume_up, volume_down, power, del, enter };
constexpr std::array<std::string_view, 8> key_names{"back",        "home",  "recent", "volume_up",
                                                    "volume_down", "power", "delete", "enter"};
// The parameter is unnamed because its type alone selects this overload over the one for Kind.
constexpr std::span<const std::string_view> json_enum_names(Key) {
  return key_names;
}

enum class Kind {
  tap,
  long_press,
  swipe,
  text,
  key,
  rotate,
  clipboard,
  screenshot,
  start_recording,
  stop_recording,
  wake
};
// In the order of Kind's enumerators. The "expected one of" message lists the names in this order
// too, so moving one changes the expected texts below.
constexpr std::array<std::string_view, 11> kind_names{
    "tap",       "long_press", "swipe",           "text",           "key", "rotate",
    "clipboard", "screenshot", "start_recording", "stop_recording", "wake"};
constexpr std::span<const std::string_view> json_enum_names(Kind) {
  return kind_names;
}

// The record's label is what a refusal of the whole value names as expected. object_form_only
// makes an array such as [1, 2] a refusal instead of x and y by position.
struct Tap {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  static constexpr auto json_record =
      record("struct variant InputEvent::Tap", field("x", &Tap::x), field("y", &Tap::y))
          .object_form_only();
};

// None of the five members is optional, so leaving one out is refused despite the default of 0.
struct Swipe {
  std::uint32_t from_x = 0, from_y = 0, to_x = 0, to_y = 0, duration_ms = 0;
  static constexpr auto json_record =
      record("struct variant InputEvent::Swipe", field("from_x", &Swipe::from_x),
             field("from_y", &Swipe::from_y), field("to_x", &Swipe::to_x),
             field("to_y", &Swipe::to_y), field("duration_ms", &Swipe::duration_ms))
          .object_form_only();
};

struct TextPayload {
  std::string text;
  static constexpr auto json_record =
      record("struct variant InputEvent::Text", field("text", &TextPayload::text))
          .object_form_only();
};

struct KeyPayload {
  Key key = Key::back;
  static constexpr auto json_record =
      record("struct variant InputEvent::Key", field("key", &KeyPayload::key)).object_form_only();
};

// The payload stays an unread Value because its shape depends on the type, which may come after it
// in the text. Being optional, it may also be absent, as for kinds without data.
struct Tagged {
  Kind type = Kind::tap;
  std::optional<Value> payload;
  static constexpr auto json_record =
      record("adjacently tagged enum InputEvent", field("type", &Tagged::type),
             field("payload", &Tagged::payload))
          .object_form_only();
};

// Goes through a Value first, so the text itself must be valid JSON and the refusal comes from the
// record reader, without a position.
template <class T> std::string parsed_refusal(std::string_view text) {
  auto value = parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  auto read = read_record<T>(*value);
  EXPECT_FALSE(read.has_value()) << text;
  return read ? std::string() : read.error().message;
}

// Reads the record straight from the text, so the message ends with a line and column, and some
// refusals are worded differently from those of parsed_refusal.
template <class T> std::string text_refusal(std::string_view text) {
  auto read = read_record<T>(text);
  EXPECT_FALSE(read.has_value()) << text;
  return read ? std::string() : read.error().message;
}

TEST(ControlEventTexts, number_members_refuse_out_of_range_and_other_kinds) {
  struct Case {
    std::string_view payload;
    std::string_view message;
  };
  // 4294967296 is 2^32, one past the largest u32, and is still named as an integer.
  // 18446744073709551616 is 2^64, too large for a 64-bit integer, so it is taken as floating point
  // and refused by type rather than by value. -0 also counts as floating point, as an integer has
  // no negative zero.
  constexpr Case cases[] = {
      {R"({"x":4294967296,"y":0})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"x":-1,"y":0})", "invalid value: integer `-1`, expected u32"},
      {R"({"x":1.0,"y":0})", "invalid type: floating point `1.0`, expected u32"},
      {R"({"x":3e1,"y":0})", "invalid type: floating point `30.0`, expected u32"},
      {R"({"x":-0,"y":0})", "invalid type: floating point `-0.0`, expected u32"},
      {R"({"x":18446744073709551616,"y":0})",
       "invalid type: floating point `1.8446744073709552e19`, expected u32"},
      {R"({"x":"5","y":0})", "invalid type: string \"5\", expected u32"},
      {R"({"x":null,"y":0})", "invalid type: null, expected u32"},
      {R"({"x":true,"y":0})", "invalid type: boolean `true`, expected u32"},
  };
  for (const auto& [payload, message] : cases) {
    EXPECT_EQ(parsed_refusal<Tap>(payload), message) << payload;
    // From text the same message ends with the position after the number.
    EXPECT_EQ(text_refusal<Tap>(payload).substr(0, message.size()), message) << payload;
  }
  // The largest u32 is accepted, and the undeclared member "z" is passed over.
  auto largest = read_record<Tap>(R"({"x":4294967295,"y":2,"z":3})");
  ASSERT_TRUE(largest.has_value());
  EXPECT_EQ(largest->x, 4294967295U);
}

TEST(ControlEventTexts, payloads_refuse_other_shapes) {
  EXPECT_EQ(parsed_refusal<Tap>("null"),
            "invalid type: null, expected struct variant InputEvent::Tap");
  EXPECT_EQ(parsed_refusal<Tap>("[1, 2]"),
            "invalid type: sequence, expected struct variant InputEvent::Tap");
  // Column 0 lies before the opening bracket: the value is refused by its kind before any of it is
  // consumed.
  EXPECT_EQ(text_refusal<Tap>("[1, 2]"),
            "invalid type: sequence, expected struct variant InputEvent::Tap at line 1 column 0");
  // Both "to_y" and "duration_ms" are missing; the first in the record's order is the one named.
  EXPECT_EQ(parsed_refusal<Swipe>(R"({"from_x": 1, "from_y": 2, "to_x": 3})"),
            "missing field `to_y`");
  EXPECT_EQ(parsed_refusal<TextPayload>(R"({"text": 5})"),
            "invalid type: integer `5`, expected a string");
  EXPECT_EQ(read_record<TextPayload>(R"({"text": ""})")->text, "");
}

TEST(ControlEventTexts, key_names_and_single_member_objects) {
  EXPECT_EQ(read_record<KeyPayload>(R"({"key": "home"})")->key, Key::home);
  // An enumerator without data may be written as its name or as an object whose single member has
  // that name and the value null.
  EXPECT_EQ(read_record<KeyPayload>(R"({"key": {"delete": null}})")->key, Key::del);
  EXPECT_EQ(read_record<KeyPayload>(*parse(R"({"key": {"enter": null}})"))->key, Key::enter);
  EXPECT_EQ(parsed_refusal<KeyPayload>(R"({"key": "BACK"})"),
            "unknown variant `BACK`, expected one of `back`, `home`, `recent`, `volume_up`, "
            "`volume_down`, `power`, `delete`, `enter`");
  // Column 14 is the closing quote of "BACK": the name is read whole before it is looked up, and
  // the match is case-sensitive.
  EXPECT_EQ(text_refusal<KeyPayload>(R"({"key": "BACK"})"),
            "unknown variant `BACK`, expected one of `back`, `home`, `recent`, `volume_up`, "
            "`volume_down`, `power`, `delete`, `enter` at line 1 column 14");
  EXPECT_EQ(parsed_refusal<KeyPayload>(R"({"key": {"back": null, "home": null}})"),
            "invalid value: map, expected map with a single key");
  EXPECT_EQ(parsed_refusal<KeyPayload>(R"({"key": {}})"),
            "invalid value: map, expected map with a single key");
  EXPECT_EQ(parsed_refusal<KeyPayload>(R"({"key": 5})"),
            "invalid type: integer `5`, expected string or map");
  EXPECT_EQ(parsed_refusal<KeyPayload>(R"({"key": {"back": 1}})"),
            "invalid type: integer `1`, expected unit");
  EXPECT_EQ(parsed_refusal<KeyPayload>(R"({"key": {"back": {}}})"),
            "invalid type: map, expected unit");
  // Only a held value takes an empty object in place of null.
  auto held = parse(R"({"key": {"back": {}}})", DuplicateKeys::keep_all);
  EXPECT_TRUE(read_record<KeyPayload>(*held, ValueSource::held).has_value());
  // Read from text, a key that is no string and no single-member object is "expected value".
  EXPECT_EQ(text_refusal<KeyPayload>(R"({"key": {"back": null, "home": null}})"),
            "expected value at line 1 column 21");
  EXPECT_EQ(text_refusal<KeyPayload>(R"({"key": {}})"), "expected value at line 1 column 10");
  EXPECT_EQ(text_refusal<KeyPayload>(R"({"key": 5})"), "expected value at line 1 column 9");
  // A single member with a wrong value keeps its own message, because the object's shape was right
  // so far.
  EXPECT_EQ(text_refusal<KeyPayload>(R"({"key": {"back": 1}})"),
            "invalid type: integer `1`, expected unit at line 1 column 18");
}

TEST(ControlEventTexts, kind_and_payload_members) {
  EXPECT_EQ(parsed_refusal<Tagged>(R"({"type": "Tap"})"),
            "unknown variant `Tap`, expected one of `tap`, `long_press`, `swipe`, `text`, `key`, "
            "`rotate`, `clipboard`, `screenshot`, `start_recording`, `stop_recording`, `wake`");
  // A repeated declared member is refused as soon as its second name is read, at that name's
  // closing quote in column 33, before its value is looked at. The undeclared "note" is skipped.
  EXPECT_EQ(text_refusal<Tagged>(R"({"type": "tap", "note": 1, "type": "tap"})"),
            "duplicate field `type` at line 1 column 33");
  // A missing member is known only at the end of the object, so the position is that of the
  // closing brace, column 15.
  EXPECT_EQ(text_refusal<Tagged>(R"({"payload": {}})"), "missing field `type` at line 1 column 15");
  // The payload comes before the type here, so it has to be kept until the record is complete. The
  // type uses the single-member object form.
  auto tagged = read_record<Tagged>(R"({"payload": {"x": 10, "y": 20}, "type": {"tap": null}})");
  ASSERT_TRUE(tagged.has_value()) << tagged.error().message;
  EXPECT_EQ(tagged->type, Kind::tap);
  // The second stage: once the type is known, the kept Value is read as that kind's own record.
  auto tap = read_record<Tap>(*tagged->payload);
  ASSERT_TRUE(tap.has_value());
  EXPECT_EQ(tap->y, 20U);
  auto rotate = read_record<Tagged>(R"({"type": "rotate"})");
  ASSERT_TRUE(rotate.has_value());
  EXPECT_FALSE(rotate->payload.has_value());
}

} // namespace
} // namespace kavro::json

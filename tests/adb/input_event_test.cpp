// The control event as each of its three carriers reads it: the front end's parsed argument, the
// event held by a cloud control signal, and the event member read from a viewer's control
// envelope text (whose messages end with the line and column).
#include "adb/input_event.hpp"
#include "core/json/reader.hpp"
#include "core/json/record.hpp"

#include <gtest/gtest.h>
#include <optional>
#include <string>

namespace kavro::adb {
namespace {

using json::DuplicateKeys;
using json::ValueSource;

// The order matters as well as the names: a kind's position here is its index, so `key` is 4,
// `rotate` is 5 and `wake` is 10.
constexpr std::string_view kKinds =
    "expected one of `tap`, `long_press`, `swipe`, `text`, `key`, `rotate`, `clipboard`, "
    "`screenshot`, `start_recording`, `stop_recording`, `wake`";

// By default the parser keeps the later of two equal keys, so repeated members have vanished
// before the event is read.
Result<InputEvent> from_front_end(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << text;
  return input_event_from_value(*value, ValueSource::parsed);
}

// Keeping every repeated key lets the event reader see the duplicate and refuse it, which the
// front end's route cannot do.
Result<InputEvent> from_signal(std::string_view text) {
  auto value = json::parse(text, DuplicateKeys::keep_all);
  EXPECT_TRUE(value) << text;
  return input_event_from_value(*value, ValueSource::held);
}

// Here the event is read straight from the text with no value built first, so errors carry a
// position. A `null` counts as an absent event and is turned into an error, and finish refuses
// anything left over after the event.
Result<InputEvent> from_envelope(std::string_view text) {
  json::TextReader reader(text);
  auto event = read_optional_input_event_from_text(reader);
  if (!event)
    return fail(event.error().to_error());
  if (auto end = reader.finish(); !end)
    return fail(end.error().to_error());
  if (!*event)
    return fail("no event");
  return std::move(**event);
}

// The marker for success lets a table row state that one carrier accepts what another refuses.
std::string refusal(const Result<InputEvent>& read) {
  return read ? std::string("(accepted)") : read.error().message;
}

// The line is fixed at 1, so the events in the refusal tables must be written without line breaks.
std::string at(int column) {
  return " at line 1 column " + std::to_string(column);
}

// A refusal as each carrier words it; `front_end` and `signal` default to the common message.
struct Refusal {
  std::string event;
  std::string message;
  int column; // where the envelope's text reader places it
  std::optional<std::string> front_end{};
  std::optional<std::string> signal{};
  std::optional<std::string> envelope{}; // without the position
};

// Each event goes through all three carriers. The position is added to the envelope's message
// alone, also when a row gives that message its own wording.
void expect_refusals(const std::vector<Refusal>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(refusal(from_front_end(c.event)), c.front_end.value_or(c.message)) << c.event;
    EXPECT_EQ(refusal(from_signal(c.event)), c.signal.value_or(c.message)) << c.event;
    EXPECT_EQ(refusal(from_envelope(c.event)), c.envelope.value_or(c.message) + at(c.column))
        << c.event;
  }
}

TEST(InputEventReader, refuses_events_that_are_no_object_or_sequence) {
  const std::string expecting = ", expected adjacently tagged enum InputEvent";
  // For a refused scalar the column is that of its last character: `true` ends at 4 and the quoted
  // `tap` at 5.
  expect_refusals({
      {"5", "invalid type: integer `5`" + expecting, 1},
      {"true", "invalid type: boolean `true`" + expecting, 4},
      {R"("tap")", "invalid type: string \"tap\"" + expecting, 5},
  });
  // A bare null is left out of the table because the envelope reads it as no event, so there is no
  // refusal to compare.
  EXPECT_EQ(refusal(from_front_end("null")), "invalid type: null" + expecting);
  EXPECT_EQ(refusal(from_signal("1.5")), "invalid type: floating point `1.5`" + expecting);
}

TEST(InputEventReader, refuses_missing_and_repeated_tag_and_payload) {
  // A missing field is reported at the brace that closes the object, a repeated one at the end of
  // the second key. On the front end's route, `type` given twice collapses into one and the
  // missing payload is what remains to complain about. With `payload` given twice, `rotate` is
  // accepted, since its single remaining payload is null.
  expect_refusals({
      {R"({"payload": {"x": 1, "y": 2}})", "missing field `type`", 29},
      {"{}", "missing field `type`", 2},
      {R"({"note": 1})", "missing field `type`", 11},
      {R"({"type": "tap"})", "missing field `payload`", 15},
      // A parsed object cannot hold a key twice: the later one is all the front end sees.
      {R"({"type": "tap", "note": 1, "type": "tap"})", "duplicate field `type`", 33,
       "missing field `payload`"},
      {R"({"type": "rotate", "payload": null, "payload": null})", "duplicate field `payload`", 45,
       "(accepted)"},
      {R"({"payload": null, "payload": 1})", "duplicate field `payload`", 27,
       "missing field `type`"},
  });
}

TEST(InputEventReader, refuses_kind_names_and_shapes_it_does_not_know) {
  // The tag may be a string or an object with exactly one member whose value is null. Held and
  // parsed values name the fault in an empty or two-member object, while the text reader stops at
  // it with `expected value`, so those rows carry a separate envelope message.
  expect_refusals({
      {R"({"type": "Tap", "payload": {"x": 1, "y": 2}})",
       "unknown variant `Tap`, " + std::string(kKinds), 14},
      // Read from text, a "type" that is neither a string nor a one-member object is no value.
      {R"({"type": {}, "payload": null})",
       "invalid value: map, expected map with a single key",
       11,
       {},
       {},
       "expected value"},
      {R"({"type": {"tap": null, "home": null}, "payload": {"x": 1, "y": 2}})",
       "invalid value: map, expected map with a single key",
       21,
       {},
       {},
       "expected value"},
      {R"({"type": 5, "payload": null})",
       "invalid type: integer `5`, expected string or map",
       10,
       {},
       {},
       "expected value"},
      {R"({"type": {"rotate": 1}})", "invalid type: integer `1`, expected unit", 21},
      // Only a held value takes an empty object in place of null.
      {R"({"type": {"rotate": {}}})", "invalid type: map, expected unit", 20, {}, "(accepted)"},
  });
}

TEST(InputEventReader, refuses_sequence_forms_of_the_wrong_length_or_identifier) {
  const std::string expecting = ", expected adjacently tagged enum InputEvent";
  // The sequence form has exactly two elements, the kind and its payload. With eleven kinds the
  // last index is 10, so 11 is the first one out of range for a control signal, and 4 stands for
  // `key`. The other two carriers refuse a number there whatever its value. An extra third element
  // is refused by all three, each in its own words.
  expect_refusals({
      {"[]", "invalid length 0" + expecting, 2},
      {R"(["rotate"])", "invalid length 1" + expecting, 10},
      {"[true, null]", "invalid type: boolean `true`, expected variant identifier", 5},
      // Only a control signal takes the kind's index.
      {"[11, null]",
       "invalid type: integer `11`, expected variant identifier",
       3,
       {},
       "invalid value: integer `11`, expected variant index 0 <= i < 11"},
      {R"([4, {"key": "home"}])",
       "invalid type: integer `4`, expected variant identifier",
       2,
       {},
       "(accepted)"},
      {R"(["rotate", null, 1])",
       "invalid length 3, expected fewer elements in array",
       18,
       {},
       "invalid length 3, expected 2 elements in sequence",
       "trailing characters"},
  });
}

TEST(InputEventReader, refuses_payloads_of_the_wrong_shape_for_their_kind) {
  // Kinds without data take only null as their payload, so even an empty object is refused. Kinds
  // with data take only an object, so a list of the right numbers such as `[1, 2]` is refused too.
  // The message names the kind, which shows that the tag had been settled before the payload was
  // judged.
  expect_refusals({
      {R"({"type": "rotate", "payload": {}})",
       "invalid type: map, expected unit variant InputEvent::Rotate", 32},
      {R"({"type": "wake", "payload": 1})",
       "invalid type: integer `1`, expected unit variant InputEvent::Wake", 29},
      {R"(["screenshot", []])",
       "invalid type: sequence, expected unit variant InputEvent::Screenshot", 17},
      {R"(["start_recording", true])",
       "invalid type: boolean `true`, expected unit variant InputEvent::StartRecording", 24},
      {R"(["stop_recording", "x"])",
       "invalid type: string \"x\", expected unit variant InputEvent::StopRecording", 22},
      {R"({"type": "tap", "payload": null})",
       "invalid type: null, expected struct variant InputEvent::Tap", 31},
      {R"({"type": "tap", "payload": [1, 2]})",
       "invalid type: sequence, expected struct variant InputEvent::Tap", 28},
      {R"(["long_press", 7])",
       "invalid type: integer `7`, expected struct variant InputEvent::LongPress", 16},
      {R"(["swipe", []])", "invalid type: sequence, expected struct variant InputEvent::Swipe", 12},
      {R"(["text", "hi"])", "invalid type: string \"hi\", expected struct variant InputEvent::Text",
       13},
      {R"(["key", false])",
       "invalid type: boolean `false`, expected struct variant InputEvent::Key", 13},
      {R"(["clipboard", "x"])",
       "invalid type: string \"x\", expected struct variant InputEvent::Clipboard", 17},
  });
}

TEST(InputEventReader, refuses_payload_members_that_are_missing_repeated_or_of_the_wrong_kind) {
  // Coordinates must be whole numbers from 0 to 4294967295. One more is an invalid value, but
  // 18446744073709551616 no longer fits 64 bits, is read as a floating point number and so is an
  // invalid type. `1.0` is refused for the same reason, although it is whole. In the last row the
  // bad `-1` is reported at column 45, the closing brace, because the payload came before its
  // kind; with the kind first it is reported at the number itself, column 35.
  expect_refusals({
      {R"({"type": "swipe", "payload": {"from_x": 1, "from_y": 2, "to_x": 3}})",
       "missing field `to_y`", 66},
      {R"({"type": "tap", "payload": {"x": 1, "x": 2, "y": 3}})", "duplicate field `x`", 39,
       "(accepted)"},
      {R"({"type": "tap", "payload": {"x": 4294967296, "y": 0}})",
       "invalid value: integer `4294967296`, expected u32", 43},
      {R"({"type": "tap", "payload": {"x": -1, "y": 0}})",
       "invalid value: integer `-1`, expected u32", 35},
      {R"({"type": "tap", "payload": {"x": 1.0, "y": 0}})",
       "invalid type: floating point `1.0`, expected u32", 36},
      {R"({"type": "tap", "payload": {"x": 18446744073709551616, "y": 0}})",
       "invalid type: floating point `1.8446744073709552e19`, expected u32", 53},
      {R"({"type": "tap", "payload": {"x": "5", "y": 0}})",
       "invalid type: string \"5\", expected u32", 36},
      {R"({"type": "text", "payload": {"text": 5}})",
       "invalid type: integer `5`, expected a string", 38},
      {R"({"type": "key", "payload": {"key": "BACK"}})",
       "unknown variant `BACK`, expected one of `back`, `home`, `recent`, `volume_up`, "
       "`volume_down`, `power`, `delete`, `enter`",
       41},
      {R"({"type": "key", "payload": {"key": {"back": null, "home": null}}})",
       "invalid value: map, expected map with a single key",
       48,
       {},
       {},
       "expected value"},
      // A payload held until its kind is known is refused where the event ends.
      {R"({"payload": {"x": -1, "y": 2}, "type": "tap"})",
       "invalid value: integer `-1`, expected u32", 45},
  });
}

// Reads one accepted event through all three carriers.
template <class Check> void expect_accepted(std::string_view text, Check check) {
  // A failed assertion returns from this helper only, so the remaining carriers are skipped for
  // this text and the calling test goes on with its next one.
  for (const auto& read : {from_front_end(text), from_signal(text), from_envelope(text)}) {
    ASSERT_TRUE(read) << text << ": " << read.error().message;
    // The check runs once per carrier, so it must give the same verdict when called three times.
    check(*read);
  }
}

TEST(InputEventReader, accepts_the_object_forms_in_either_order_and_ignores_other_members) {
  auto is_rotate = [](const InputEvent& e) { EXPECT_EQ(e.kind.index(), 5U); };
  // A kind without data may leave its payload out altogether, which the refusal table shows is not
  // allowed for `tap`.
  expect_accepted(R"({"type": "rotate"})", is_rotate);
  expect_accepted(R"({"type": "rotate", "payload": null})", is_rotate);
  auto tap_at = [](std::uint32_t x, std::uint32_t y) {
    // The copy capture is needed because the returned check outlives the call that made it;
    // references to x and y would dangle.
    return [=](const InputEvent& e) {
      const auto* tap = std::get_if<InputEvent::Tap>(&e.kind);
      // The kind is checked before the pointer is used, so a wrong kind fails the test and does
      // not crash it.
      ASSERT_NE(tap, nullptr);
      EXPECT_EQ(tap->x, x);
      EXPECT_EQ(tap->y, y);
    };
  };
  // With the payload first, its shape cannot be judged until the kind has been read, so it has to
  // be held meanwhile.
  expect_accepted(R"({"payload": {"x": 10, "y": 20}, "type": "tap"})", tap_at(10, 20));
  expect_accepted(R"({"type": "tap", "payload": {"x": 10, "y": 20}})", tap_at(10, 20));
  // Unknown members are skipped at both levels, `z` within the payload and `id` beside it,
  // whatever their type.
  expect_accepted(R"({"type": "tap", "payload": {"x": 1, "y": 2, "z": 3}, "id": [1]})",
                  tap_at(1, 2));
  expect_accepted(R"({"type": {"tap": null}, "payload": {"x": 1, "y": 2}})", tap_at(1, 2));
  // This is the largest value that fits, one below the number refused in the table above.
  expect_accepted(R"({"type": "tap", "payload": {"x": 4294967295, "y": 0}})",
                  tap_at(4294967295U, 0));
  expect_accepted(R"(["tap", {"x": 1, "y": 2}])", tap_at(1, 2));
  expect_accepted(R"(["rotate", null])", is_rotate);
}

TEST(InputEventReader, accepts_keys_texts_and_gestures) {
  auto key_is = [](ControlKey key) {
    return [=](const InputEvent& e) {
      const auto* read = std::get_if<InputEvent::Key>(&e.kind);
      ASSERT_NE(read, nullptr);
      EXPECT_EQ(read->key, key);
    };
  };
  expect_accepted(R"({"type": "key", "payload": {"key": "back"}})", key_is(ControlKey::Back));
  // A key name follows the same rule as a kind name and may be written as an object with one null
  // member.
  expect_accepted(R"({"type": "key", "payload": {"key": {"back": null}}})",
                  key_is(ControlKey::Back));
  expect_accepted(R"({"type": "key", "payload": {"key": "delete"}})", key_is(ControlKey::Delete));
  // The reader sets no lower bound on length; an empty text is turned away later, when the ADB
  // fallback builds its arguments.
  expect_accepted(R"({"type": "text", "payload": {"text": ""}})", [](const InputEvent& e) {
    EXPECT_EQ(std::get<InputEvent::Text>(e.kind).text, "");
  });
  expect_accepted(R"({"type": "clipboard", "payload": {"text": "你好"}})", [](const InputEvent& e) {
    EXPECT_EQ(std::get<InputEvent::Clipboard>(e.kind).text, "你好");
  });
  expect_accepted(
      R"({"type": "swipe", "payload": {"duration_ms": 5, "to_y": 4, "to_x": 3, "from_y": 2, "from_x": 1}})",
      [](const InputEvent& e) {
        const auto& swipe = std::get<InputEvent::Swipe>(e.kind);
        // Each coordinate lands in its own decimal digit: 1 + 20 + 300 + 4000 = 4321. As the
        // members are given in reverse, two swapped fields would change the sum.
        EXPECT_EQ(swipe.from_x + swipe.from_y * 10 + swipe.to_x * 100 + swipe.to_y * 1000, 4321U);
        EXPECT_EQ(swipe.duration_ms, 5U);
      });
  // A control signal also takes the kind's index in the sequence form.
  auto home = from_signal(R"([4, {"key": "home"}])");
  ASSERT_TRUE(home) << home.error().message;
  EXPECT_EQ(std::get<InputEvent::Key>(home->kind).key, ControlKey::Home);
}

TEST(InputEventReader, a_payload_held_before_its_kind_takes_an_empty_object_for_a_key) {
  // The front end's object visits "payload" before "type", so its payload is held as well.
  const std::string_view text = R"({"type": "key", "payload": {"key": {"back": {}}}})";
  // Once a payload has been held as a value, an empty object passes for the null that normally
  // follows a key name.
  EXPECT_TRUE(from_front_end(text));
  EXPECT_TRUE(from_signal(text));
  // Here the kind comes first, so the envelope reads the payload directly from the text, where
  // only null will do. Column 44 is the place just before the inner empty object.
  EXPECT_EQ(refusal(from_envelope(text)), "invalid type: map, expected unit" + at(44));
  // Swapping the two members is enough to make the same content acceptable, as the payload must
  // now be held.
  EXPECT_TRUE(from_envelope(R"({"payload": {"key": {"back": {}}}, "type": "key"})"));
}

// A record that holds an event, as a viewer's control envelope does.
struct Envelope {
  std::string id;
  std::optional<InputEvent> event;
  // The description ties each wire name to its member. It has to stand below the members it points
  // to, since its initializer can only name what has already been declared.
  static constexpr auto json_record = json::record(
      "struct Envelope", json::field("id", &Envelope::id), json::field("event", &Envelope::event));
};

TEST(InputEventReader, the_envelope_member_may_be_null_and_positions_count_lines) {
  // Absence is a success with an empty optional inside, so callers have two things to test:
  // whether the read worked and whether there is an event.
  json::TextReader none("null");
  auto absent = read_optional_input_event_from_text(none);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());

  // The event sits on the second line and uses the sequence form, so the reader is entered in the
  // middle of a larger text.
  auto read = json::read_record<Envelope>("{\"id\": \"a\",\n  \"event\": [\"wake\", null]}");
  ASSERT_TRUE(read) << read.error().message;
  ASSERT_TRUE(read->event.has_value());
  EXPECT_EQ(input_event_kind_name(*read->event), "wake");
  auto refused = json::read_record<Envelope>("{\"id\": \"a\",\n  \"event\": {\"type\": \"tap\"}}");
  ASSERT_FALSE(refused);
  // Lines are counted from the start of the whole envelope and columns from the last line break:
  // the brace closing the event is the 26th character of the second line, two blanks included.
  EXPECT_EQ(refused.error().message, "missing field `payload` at line 2 column 26");
}

TEST(InputEventReader, kind_names_are_the_wire_names) {
  // Each of the eleven kinds appears with the least payload it accepts. Zero durations pass here,
  // as the reader checks only the type; the fallback applies the real bounds.
  const std::vector<std::pair<std::string, std::string>> kinds = {
      {R"(["tap", {"x": 0, "y": 0}])", "tap"},
      {R"(["long_press", {"x": 0, "y": 0, "duration_ms": 0}])", "long_press"},
      {R"(["swipe", {"from_x": 0, "from_y": 0, "to_x": 0, "to_y": 0, "duration_ms": 0}])", "swipe"},
      {R"(["text", {"text": "a"}])", "text"},
      {R"(["key", {"key": "enter"}])", "key"},
      {R"(["rotate", null])", "rotate"},
      {R"(["clipboard", {"text": "a"}])", "clipboard"},
      {R"(["screenshot", null])", "screenshot"},
      {R"(["start_recording", null])", "start_recording"},
      {R"(["stop_recording", null])", "stop_recording"},
      {R"(["wake", null])", "wake"},
  };
  for (const auto& [text, name] : kinds) {
    // One carrier is enough, since the name is taken from the event and not from the way it was
    // read.
    auto read = from_signal(text);
    ASSERT_TRUE(read) << text << ": " << read.error().message;
    EXPECT_EQ(input_event_kind_name(*read), name);
  }
}

} // namespace
} // namespace kavro::adb

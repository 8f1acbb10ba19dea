#pragma once

// The one control event of the system, as it reaches the host from the application window, the
// cloud's control signal and the viewers' control channel. It is only ever read: the reader
// checks shapes and 32-bit widths; bounds of positions, durations and text belong to the code
// that carries the event out.

#include "core/json/codec.hpp"
#include "core/json/record.hpp"
#include "core/json/text_reader.hpp"
#include "core/json/value.hpp"
#include "core/result.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace kavro::adb {

enum class ControlKey { Back, Home, Recent, VolumeUp, VolumeDown, Power, Delete, Enter };

inline constexpr std::array<std::string_view, 8> kControlKeyNames = {
    "back", "home", "recent", "volume_up", "volume_down", "power", "delete", "enter"};
constexpr std::span<const std::string_view> json_enum_names(ControlKey) {
  return kControlKeyNames;
}

// The payloads of the kinds, as InputEvent::Tap, InputEvent::LongPress, ...
namespace event_kinds {

struct Tap {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  static constexpr auto json_record =
      json::record("struct variant InputEvent::Tap", json::field("x", &Tap::x),
                   json::field("y", &Tap::y))
          .object_form_only();
};
struct LongPress {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t duration_ms = 0;
  static constexpr auto json_record =
      json::record("struct variant InputEvent::LongPress", json::field("x", &LongPress::x),
                   json::field("y", &LongPress::y),
                   json::field("duration_ms", &LongPress::duration_ms))
          .object_form_only();
};
struct Swipe {
  std::uint32_t from_x = 0;
  std::uint32_t from_y = 0;
  std::uint32_t to_x = 0;
  std::uint32_t to_y = 0;
  std::uint32_t duration_ms = 0;
  static constexpr auto json_record =
      json::record("struct variant InputEvent::Swipe", json::field("from_x", &Swipe::from_x),
                   json::field("from_y", &Swipe::from_y), json::field("to_x", &Swipe::to_x),
                   json::field("to_y", &Swipe::to_y),
                   json::field("duration_ms", &Swipe::duration_ms))
          .object_form_only();
};
struct Text {
  std::string text;
  static constexpr auto json_record =
      json::record("struct variant InputEvent::Text", json::field("text", &Text::text))
          .object_form_only();
};
struct Key {
  ControlKey key = ControlKey::Back;
  static constexpr auto json_record =
      json::record("struct variant InputEvent::Key", json::field("key", &Key::key))
          .object_form_only();
};
struct Rotate {};
struct Clipboard {
  std::string text;
  static constexpr auto json_record =
      json::record("struct variant InputEvent::Clipboard", json::field("text", &Clipboard::text))
          .object_form_only();
};
struct Screenshot {};
struct StartRecording {};
struct StopRecording {};
struct Wake {};

} // namespace event_kinds

struct InputEvent {
  using Tap = event_kinds::Tap;
  using LongPress = event_kinds::LongPress;
  using Swipe = event_kinds::Swipe;
  using Text = event_kinds::Text;
  using Key = event_kinds::Key;
  using Rotate = event_kinds::Rotate;
  using Clipboard = event_kinds::Clipboard;
  using Screenshot = event_kinds::Screenshot;
  using StartRecording = event_kinds::StartRecording;
  using StopRecording = event_kinds::StopRecording;
  using Wake = event_kinds::Wake;

  // In the order of the kinds' indexes 0 to 10.
  using Kind = std::variant<Tap, LongPress, Swipe, Text, Key, Rotate, Clipboard, Screenshot,
                            StartRecording, StopRecording, Wake>;
  Kind kind;
};

// The wire names of the kinds ("tap", ..., "wake"), by index.
inline constexpr std::array<std::string_view, 11> kInputEventKindNames = {
    "tap",       "long_press", "swipe",           "text",           "key", "rotate",
    "clipboard", "screenshot", "start_recording", "stop_recording", "wake"};

// The wire name, which diagnostic records show as "event".
[[nodiscard]] std::string_view input_event_kind_name(const InputEvent& event);

// Reads an event from a parsed value: the front end's argument (`ValueSource::parsed`) or the
// event of a control signal held while its text was read (`ValueSource::held`). The error is the
// text of the first refusal.
Result<InputEvent> input_event_from_value(const json::Value& value, json::ValueSource source);

// Reads an event from JSON text at the reader's position (the "event" member of a control
// envelope): none for null. Refusals carry the line and column in the text.
json::ReadResult<std::optional<InputEvent>>
read_optional_input_event_from_text(json::TextReader& reader);

} // namespace kavro::adb

namespace kavro::json {

// Lets records hold an event ("event" of an envelope or a signal, the front end's argument).
template <> struct Codec<adb::InputEvent> {
  static ReadStatus read(TextReader& reader, adb::InputEvent& out);
  static ReadStatus read(const Value& value, adb::InputEvent& out, ValueSource source);
  // An event is never written; this is declared only so the codec has the shared shape, and
  // using it fails to link.
  static void write(Writer& writer, const adb::InputEvent& value);
};

} // namespace kavro::json

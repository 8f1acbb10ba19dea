/*
 * Turns a control event into the words of an `input` command and quotes such words for the phone's
 * shell. input_event_adb_args visits the event's kind, checks its values and only then builds the
 * words, so a refused event gives an error and no partial command. The quoting helpers build on
 * one another: one word, a line of words, then a whole adb argument list. Quoting comes last, on
 * the finished words.
 */
#include "adb/input_fallback.hpp"

#include "core/text/utf8.hpp"

#include <array>
#include <optional>
#include <type_traits>

namespace kavro::adb {
namespace {

// Indexed by the value of ControlKey, so the order must match the enum: Recent is 2 and gives
// KEYCODE_APP_SWITCH.
constexpr std::array<std::string_view, 8> kKeyCodeNames = {
    "KEYCODE_BACK",        "KEYCODE_HOME",  "KEYCODE_APP_SWITCH", "KEYCODE_VOLUME_UP",
    "KEYCODE_VOLUME_DOWN", "KEYCODE_POWER", "KEYCODE_DEL",        "KEYCODE_ENTER"};
constexpr std::string_view kWakeKeyCode = "KEYCODE_WAKEUP";
// Characters the phone's shell would act on if a caller ever forgot to quote.
constexpr std::string_view kRefusedAscii = ";&|`$<>\\";

using Args = std::vector<std::string>;

bool on_screen(std::uint32_t coordinate) {
  return coordinate <= kMaxScreenCoordinate;
}

bool gesture_length(std::uint32_t duration_ms) {
  return duration_ms >= kMinGestureMs && duration_ms <= kMaxGestureMs;
}

// Accepts 1 to kMaxTypedTextBytes bytes of valid UTF-8. The limit counts bytes, not characters, so
// 500 two-byte letters fill it. Control characters are refused in both ranges, below 0x20 and 0x7F
// to 0x9F, which takes in tab and newline.
bool typable(std::string_view text) {
  if (text.empty() || text.size() > kMaxTypedTextBytes)
    return false;
  for (std::size_t position = 0; position < text.size();) {
    const text::DecodedScalar scalar = text::decode_scalar(text, position);
    const char32_t c = scalar.scalar;
    if (!scalar.valid || c < 0x20 || (c >= 0x7F && c <= 0x9F))
      return false;
    // The c < 0x80 test must come before the cast: narrowed to a char, U+0124 would become 0x24,
    // "$", and a harmless letter would be refused.
    if (c < 0x80 && kRefusedAscii.find(static_cast<char>(c)) != std::string_view::npos) {
      return false;
    }
    position += scalar.length;
  }
  return true;
}

std::string with_space_escapes(std::string_view text) {
  std::string written;
  written.reserve(text.size());
  for (const char c : text) {
    if (c == ' ') {
      written += "%s";
    } else {
      written += c;
    }
  }
  return written;
}

Args input_command(std::initializer_list<std::string> words) {
  Args args{"shell", "input"};
  args.insert(args.end(), words);
  return args;
}

AdbResult<Args> invalid() {
  return fail(AdbError::invalid_control_payload());
}

} // namespace

std::string_view android_key_code_name(ControlKey key) {
  return kKeyCodeNames[static_cast<std::size_t>(key)];
}

AdbResult<Args> input_event_adb_args(const InputEvent& event) {
  using std::to_string;
  return std::visit(
      [](const auto& kind) -> AdbResult<Args> {
        using Kind = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<Kind, InputEvent::Tap>) {
          if (!on_screen(kind.x) || !on_screen(kind.y))
            return invalid();
          return input_command({"tap", to_string(kind.x), to_string(kind.y)});
        } else if constexpr (std::is_same_v<Kind, InputEvent::LongPress>) {
          if (!on_screen(kind.x) || !on_screen(kind.y) || !gesture_length(kind.duration_ms)) {
            return invalid();
          }
          return input_command({"swipe", to_string(kind.x), to_string(kind.y), to_string(kind.x),
                                to_string(kind.y), to_string(kind.duration_ms)});
        } else if constexpr (std::is_same_v<Kind, InputEvent::Swipe>) {
          if (!on_screen(kind.from_x) || !on_screen(kind.from_y) || !on_screen(kind.to_x) ||
              !on_screen(kind.to_y) || !gesture_length(kind.duration_ms)) {
            return invalid();
          }
          return input_command({"swipe", to_string(kind.from_x), to_string(kind.from_y),
                                to_string(kind.to_x), to_string(kind.to_y),
                                to_string(kind.duration_ms)});
        } else if constexpr (std::is_same_v<Kind, InputEvent::Text>) {
          if (!typable(kind.text))
            return invalid();
          return input_command({"text", with_space_escapes(kind.text)});
        } else if constexpr (std::is_same_v<Kind, InputEvent::Key>) {
          return input_command({"keyevent", std::string(android_key_code_name(kind.key))});
        } else if constexpr (std::is_same_v<Kind, InputEvent::Wake>) {
          return input_command({"keyevent", std::string(kWakeKeyCode)});
        } else {
          // Rotate, Clipboard, Screenshot, StartRecording and StopRecording end here. A kind newly
          // added to the variant would too, without a compile error.
          return fail(AdbError::unsupported_control());
        }
      },
      event.kind);
}

std::string shell_single_quote(std::string_view text) {
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

std::string shell_command_line(std::span<const std::string> words) {
  std::string line;
  for (const auto& word : words) {
    // A quoted word is at least two characters long, even for empty text, so the line is empty
    // only before the first word.
    if (!line.empty())
      line += ' ';
    line += shell_single_quote(word);
  }
  return line;
}

// For example {"shell", "input", "tap", "5", "7"} becomes {"shell", "'input' 'tap' '5' '7'"}. The
// first word stays unquoted because adb itself reads it; a list of one word comes back unchanged.
std::vector<std::string> quoted_adb_shell_args(std::span<const std::string> args) {
  if (args.empty())
    return {};
  std::vector<std::string> quoted{args.front()};
  if (args.size() > 1)
    quoted.push_back(shell_command_line(args.subspan(1)));
  return quoted;
}

} // namespace kavro::adb

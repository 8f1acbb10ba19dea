/*
 * Checks how control events become argument lists for `adb shell input`, and how such lists are
 * quoted for a shell. Events built by small helpers go through input_event_adb_args, and outcome
 * flattens either the arguments or the error text into one string to compare. The cases fix the
 * limits on coordinates, durations and typed text, and separate a bad payload from a kind the
 * fallback does not offer.
 */
#include "adb/input_fallback.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace kavro::adb {
namespace {

using Args = std::vector<std::string>;

InputEvent tap(std::uint32_t x, std::uint32_t y) {
  return {InputEvent::Tap{x, y}};
}
InputEvent long_press(std::uint32_t x, std::uint32_t y, std::uint32_t ms) {
  return {InputEvent::LongPress{x, y, ms}};
}
// Only the end's x and the duration vary, so a refused swipe points to one of those two.
InputEvent swipe(std::uint32_t ms, std::uint32_t to_x = 30) {
  return {InputEvent::Swipe{10, 20, to_x, 40, ms}};
}
InputEvent text(std::string value) {
  return {InputEvent::Text{std::move(value)}};
}

// The bar keeps the argument boundaries visible, and it cannot be mistaken for typed text because
// text containing one is refused.
std::string outcome(const InputEvent& event) {
  auto args = input_event_adb_args(event);
  if (!args)
    return args.error().text();
  std::string joined;
  for (const auto& arg : *args)
    joined += (joined.empty() ? "" : "|") + arg;
  return joined;
}

constexpr const char* kInvalid = "control event payload is invalid";
constexpr const char* kUnsupported = "control event is not supported by the ADB fallback";

TEST(InputFallback, gestures_are_checked_against_the_screen_and_duration_bounds) {
  struct Case {
    InputEvent event;
    std::string expected;
  };
  // Coordinates run from 0 to 16384 and durations from 50 to 10000, both ends included, so each
  // limit is tried on and just past its edge. A long press becomes a swipe that ends where it
  // began, hence 10|20 twice.
  const Case cases[] = {
      {tap(16384, 16384), "shell|input|tap|16384|16384"},
      {tap(0, 7), "shell|input|tap|0|7"},
      {tap(16385, 0), kInvalid},
      {tap(0, 16385), kInvalid},
      {long_press(10, 20, 50), "shell|input|swipe|10|20|10|20|50"},
      {long_press(10, 20, 49), kInvalid},
      {long_press(10, 20, 10001), kInvalid},
      {long_press(16385, 20, 500), kInvalid},
      {swipe(10000), "shell|input|swipe|10|20|30|40|10000"},
      {swipe(50), "shell|input|swipe|10|20|30|40|50"},
      {swipe(10001), kInvalid},
      {swipe(49), kInvalid},
      {swipe(500, 16385), kInvalid},
  };
  for (const auto& [event, expected] : cases)
    EXPECT_EQ(outcome(event), expected) << expected;
}

TEST(InputFallback, typed_text_keeps_its_characters_and_writes_spaces_as_percent_s) {
  EXPECT_EQ(outcome(text("hello world")), "shell|input|text|hello%sworld");
  // A `%s` already in the text passes unchanged and only the blank is rewritten, so both look
  // alike in the result.
  EXPECT_EQ(outcome(text("50%s off")), "shell|input|text|50%s%soff");
  // Quotes, brackets and stars are allowed, and 1000 characters is the longest text. A no-break
  // space is not rewritten.
  const std::string accepted_texts[] = {"it's \"quoted\" (a*b)", "no\u00a0break", "你好",
                                        "?!#~^*[]{}()'\"", std::string(1000, 'a')};
  for (const auto& accepted : accepted_texts) {
    auto args = input_event_adb_args(text(accepted));
    ASSERT_TRUE(args) << accepted;
    std::string expected = accepted;
    // The replacement contains no blank, so searching on from the same place still moves forward
    // and ends.
    for (std::size_t at = expected.find(' '); at != std::string::npos;
         at = expected.find(' ', at)) {
      expected.replace(at, 1, "%s");
    }
    EXPECT_EQ(args->back(), expected);
  }
}

TEST(InputFallback, typed_text_refuses_controls_shell_operators_and_bad_lengths) {
  // Lengths 0 and 1001 lie just outside the limits. The control characters include DEL and the
  // range from U+0080 to U+009F, and the NUL is added as a counted string because a plain literal
  // would end there.
  const std::string refused[] = {
      "",
      std::string(1001, 'a'),
      "tab\there",
      "line\nfeed",
      "carriage\rreturn",
      "del\x7f",
      "next\u0085line",
      "c1\u009f",
      "semi;colon",
      "amp&ersand",
      "pi|pe",
      "back`tick",
      "dol$lar",
      "le<ss",
      "gr>eater",
      "back\\slash",
      "nul" + std::string(1, '\0'),
  };
  for (const auto& value : refused)
    EXPECT_EQ(outcome(text(value)), kInvalid) << value;
}

TEST(InputFallback, keys_go_by_their_android_names_and_other_kinds_are_unsupported) {
  // Android's names differ from the enumerators in places: Recent is APP_SWITCH and Delete is DEL.
  const std::pair<ControlKey, std::string> keys[] = {
      {ControlKey::Back, "KEYCODE_BACK"},
      {ControlKey::Home, "KEYCODE_HOME"},
      {ControlKey::Recent, "KEYCODE_APP_SWITCH"},
      {ControlKey::VolumeUp, "KEYCODE_VOLUME_UP"},
      {ControlKey::VolumeDown, "KEYCODE_VOLUME_DOWN"},
      {ControlKey::Power, "KEYCODE_POWER"},
      {ControlKey::Delete, "KEYCODE_DEL"},
      {ControlKey::Enter, "KEYCODE_ENTER"},
  };
  for (const auto& [key, name] : keys) {
    EXPECT_EQ(outcome({InputEvent::Key{key}}), "shell|input|keyevent|" + name);
  }
  EXPECT_EQ(outcome({InputEvent::Wake{}}), "shell|input|keyevent|KEYCODE_WAKEUP");
  // The clipboard text would be valid as typed text, so the refusal concerns the kind and not its
  // payload.
  for (const InputEvent& unsupported :
       {InputEvent{InputEvent::Rotate{}}, InputEvent{InputEvent::Clipboard{"x"}},
        InputEvent{InputEvent::Screenshot{}}, InputEvent{InputEvent::StartRecording{}},
        InputEvent{InputEvent::StopRecording{}}}) {
    EXPECT_EQ(outcome(unsupported), kUnsupported);
  }
}

TEST(ShellQuoting, each_word_comes_back_as_exactly_one_shell_word) {
  // A single quote cannot be escaped inside single quotes, so the word is closed, an escaped quote
  // added and the word opened again. An empty word still needs its pair of quotes, or it would
  // vanish from the command line.
  EXPECT_EQ(shell_single_quote("it's"), "'it'\\''s'");
  EXPECT_EQ(shell_single_quote(""), "''");
  EXPECT_EQ(shell_single_quote("a b*$(x)"), "'a b*$(x)'");
  const Args words{"input", "text", "it's%s(a*b)"};
  EXPECT_EQ(shell_command_line(words), "'input' 'text' 'it'\\''s%s(a*b)'");
  const Args adb_args{"shell", "input", "text", "''"};
  // The leading `shell` stays bare for adb itself, while everything after it is quoted word by
  // word and joined into one argument. Each quote character in the last word becomes four
  // characters, inside an outer pair.
  EXPECT_EQ(quoted_adb_shell_args(adb_args), (Args{"shell", "'input' 'text' ''\\'''\\'''"}));
}

} // namespace
} // namespace kavro::adb

// The control messages' byte layouts and the checks a gesture passes before any is built.
#include "mirror/control_messages.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace kavro::mirror {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies any encoder's result into one `Bytes` type, so results of different container types can
// sit in the same table and be compared by value. The text and clipboard encoders below go in
// without it.
template <class Message> Bytes bytes_of(const Message& message) {
  return Bytes(message.begin(), message.end());
}

TEST(control_messages, encode_the_byte_layouts_the_server_reads) {
  struct Case {
    const char* name;
    Bytes got;
    Bytes expected;
  };
  // Numbers are big-endian: the touch width 1080 is 0x04 0x38 and the height 2340 is 0x09 0x24. A
  // touch message is 32 bytes whether down or up, and between those two rows only the action byte
  // and the two pressure bytes, 0xFF 0xFF or zero, differ. Text lengths count bytes, not
  // characters, so the single three-byte character announces 3. In a clipboard message the paste
  // flag stands between the eight-byte sequence and the four-byte length.
  const Case cases[] = {
      {"back down",
       bytes_of(encode_inject_keycode(kKeyDown, 4)),
       {0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
      {"back up",
       bytes_of(encode_inject_keycode(kKeyUp, 4)),
       {0x00, 0x01, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
      {"wake down",
       bytes_of(encode_inject_keycode(kKeyDown, kKeycodeWakeup)),
       {0x00, 0x00, 0x00, 0x00, 0x00, 0xE0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
      {"touch down",
       bytes_of(encode_touch_event(kTouchDown, 100, 200, 1080, 2340, kPressed)),
       {0x02, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0x00,
        0x00, 0x00, 0x64, 0x00, 0x00, 0x00, 0xC8, 0x04, 0x38, 0x09, 0x24,
        0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
      {"touch up",
       bytes_of(encode_touch_event(kTouchUp, 100, 200, 1080, 2340, kLifted)),
       {0x02, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0x00,
        0x00, 0x00, 0x64, 0x00, 0x00, 0x00, 0xC8, 0x04, 0x38, 0x09, 0x24,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
      {"text abc", encode_inject_text("abc"), {0x01, 0x00, 0x00, 0x00, 0x03, 0x61, 0x62, 0x63}},
      {"text of one three-byte character",
       encode_inject_text("\xE4\xBD\xA0"),
       {0x01, 0x00, 0x00, 0x00, 0x03, 0xE4, 0xBD, 0xA0}},
      {"clipboard abc, sequence 1, paste",
       encode_set_clipboard("abc", 1, true),
       {0x09, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x03, 0x61,
        0x62, 0x63}},
      {"clipboard with a large sequence, no paste",
       encode_set_clipboard("x", 0x0102030405060708, false),
       {0x09, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x00, 0x00, 0x00, 0x00, 0x01, 0x78}},
      {"rotate", bytes_of(kRotateDeviceMessage), {0x0B}},
  };
  // A mismatch doesn't end the loop, so one run reports every wrong layout by its name.
  for (const auto& c : cases)
    EXPECT_EQ(c.got, c.expected) << c.name;
}

TEST(control_messages, clipboard_message_is_allocated_at_its_exact_size) {
  // 65535 is the longest text `control_text_fits` accepts. The 14 bytes ahead of it are the type,
  // eight of sequence, the paste flag and four of length.
  const std::string text(65535, 'a');
  const auto message = encode_set_clipboard(text, 7, false);
  EXPECT_EQ(message.size(), 14u + 65535u);
  // Equal capacity and size mean no spare room; a buffer grown by repeated appends could end up
  // larger than its content.
  EXPECT_EQ(message.capacity(), message.size());
  // The length occupies bytes 10 to 13, and 65535 is 0x0000FFFF, so the high byte is zero and the
  // two low ones are 0xFF.
  EXPECT_EQ(message[10], 0x00);
  EXPECT_EQ(message[12], 0xFF);
  EXPECT_EQ(message[13], 0xFF);
}

// Both edges are tested from each side: 0 and 65536 bytes are refused, 1 and 65535 pass. An empty
// text counts as not fitting.
TEST(control_messages, text_limit_accepts_one_to_65535_bytes) {
  EXPECT_FALSE(control_text_fits(""));
  EXPECT_TRUE(control_text_fits("a"));
  EXPECT_TRUE(control_text_fits(std::string(65535, 'a')));
  EXPECT_FALSE(control_text_fits(std::string(65536, 'a')));
}

TEST(control_messages, touch_duration_accepts_50_to_10000_ms) {
  using std::chrono::milliseconds;
  // Both limits are inclusive; the refused values below include their nearest neighbours, 49 and
  // 10001.
  for (const int accepted : {50, 10000}) {
    EXPECT_TRUE(validate_touch_duration(milliseconds(accepted))) << accepted;
  }
  for (const int refused : {0, 49, 10001}) {
    const auto checked = validate_touch_duration(milliseconds(refused));
    // Has to be an ASSERT: the next line reads the error, which exists only when the check refused
    // the value.
    ASSERT_FALSE(checked) << refused;
    EXPECT_EQ(checked.error().text(), "process error: invalid touch duration");
  }
}

TEST(control_messages, touch_point_is_bounded_by_16384_whatever_the_screen) {
  EXPECT_TRUE(validate_touch_point(16384, 0));
  EXPECT_TRUE(validate_touch_point(0, 16384));
  // One axis at a time goes over while the other stays at 0, so each refusal can come only from
  // that axis. The `u` suffixes give both pairs the same type, which the braced list needs.
  for (const auto& [x, y] : {std::pair{16385u, 0u}, std::pair{0u, 16385u}}) {
    const auto checked = validate_touch_point(x, y);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().text(), "process error: invalid touch point");
  }
}

TEST(scrcpy_error, display_texts_carry_their_prefixes) {
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ((ScrcpyError{ScrcpyErrorKind::ScrcpyMissing, {}}.text()), "scrcpy missing");
  EXPECT_EQ(ScrcpyError::adb_missing().text(), "adb missing");
  EXPECT_EQ(ScrcpyError::server_missing().text(), "scrcpy server missing");
  EXPECT_EQ((ScrcpyError{ScrcpyErrorKind::SessionAlreadyRunning, {}}.text()),
            "session already running");
  EXPECT_EQ(ScrcpyError::process("x").text(), "process error: x");
  // The wrapped adb error supplies its own text after the prefix, so a change to that wording
  // shows up here too.
  EXPECT_EQ(ScrcpyError::adb_command(adb::AdbError::timed_out()).text(),
            "adb command failed: adb timed out");
  EXPECT_EQ(ScrcpyError::not_ready("y").text(), "video stream did not become ready: y");
}

} // namespace
} // namespace kavro::mirror

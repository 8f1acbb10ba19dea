// The file channel's frames told apart by type and length, and the clipboard frame.
#include "host/channels/clipboard_relay.hpp"
#include "host/channels/detail/file_frames.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace kavro::host {
namespace {

// The payload length leaves out the type byte, so the frame is one byte longer than the number
// given.
std::vector<std::uint8_t> frame_of(std::uint8_t type, std::size_t payload_length) {
  std::vector<std::uint8_t> frame(payload_length + 1, 0xab);
  frame[0] = type;
  return frame;
}

TEST(FileChannelFrames, each_type_keeps_its_length_rule) {
  struct Case {
    std::uint8_t type;
    std::size_t payload;
    std::size_t kind; // index in FileFrame
  };
  // Index 0 means the frame is refused. A chunk, type 2, needs its 16 id bytes and at least one
  // byte of data, so 16 is refused and 17 accepted. Types 3 and 7 take exactly 16 bytes and type 8
  // takes none. Types 5 and 6 are refused on this way in, as are unknown ones.
  const std::vector<Case> cases{
      {1, 0, 1},  {1, 40, 1}, {2, 16, 0}, {2, 17, 2}, {2, 81919, 2}, {3, 16, 3},
      {3, 15, 0}, {3, 17, 0}, {4, 10, 4}, {5, 10, 0}, {6, 10, 0},    {7, 16, 5},
      {7, 18, 0}, {8, 0, 6},  {8, 1, 0},  {0, 0, 0},  {9, 0, 0},     {200, 5, 0},
  };
  for (const auto& c : cases) {
    const auto frame = frame_of(c.type, c.payload);
    EXPECT_EQ(classify_file_frame(frame).index(), c.kind) << int(c.type) << " + " << c.payload;
  }
  // An empty frame has no type byte to read and must be refused before anything looks at one.
  EXPECT_EQ(classify_file_frame({}).index(), 0u);
}

TEST(FileChannelFrames, ids_and_chunk_bytes_come_from_their_places) {
  const auto id = Uuid::new_v4();
  // A chunk is the type byte, 16 id bytes and then the data, which therefore starts at byte 17.
  std::vector<std::uint8_t> frame{2};
  frame.insert(frame.end(), id.bytes().begin(), id.bytes().end());
  frame.insert(frame.end(), {1, 2, 3});
  const auto chunk = std::get<file_frame::Chunk>(classify_file_frame(frame));
  EXPECT_EQ(chunk.transfer_id, id);
  EXPECT_EQ(std::vector<std::uint8_t>(chunk.data.begin(), chunk.data.end()),
            (std::vector<std::uint8_t>{1, 2, 3}));
  // Cutting the frame to 17 bytes leaves the type and the id, which is just what a cancel frame
  // holds once the type is changed.
  frame.resize(17);
  frame[0] = 7;
  EXPECT_EQ(std::get<file_frame::Cancel>(classify_file_frame(frame)).transfer_id, id);
}

TEST(ClipboardRelayFrame, is_byte_five_then_compact_json_in_declaration_order) {
  // The text mixes what JSON must escape, a quote and a newline, with a character that has to stay
  // as plain UTF-8.
  const auto frame = clipboard_event_frame({"dev-1", "a\"b\n你"});
  ASSERT_TRUE(frame);
  ASSERT_FALSE(frame->empty());
  EXPECT_EQ((*frame)[0], 5);
  EXPECT_EQ(std::string(frame->begin() + 1, frame->end()),
            "{\"device_id\":\"dev-1\",\"text\":\"a\\\"b\\n你\"}");
}

TEST(ClipboardRelayFrame, is_none_for_an_event_that_is_not_utf8) {
  // One bad field is enough to give no frame, whether it is the text or the device id.
  const DeviceClipboardEvent cases[] = {
      {"dev-1", "caf\xE9"},      // a Latin-1 byte
      {"dev-1", "\xED\xA0\x80"}, // a surrogate
      {"dev-1", "\xE4\xBD"},     // cut short
      {"dev-\xC3", "fine"},      // the device id
  };
  for (const DeviceClipboardEvent& event : cases)
    EXPECT_FALSE(clipboard_event_frame(event)) << event.device_id << " " << event.text;
}

} // namespace
} // namespace kavro::host

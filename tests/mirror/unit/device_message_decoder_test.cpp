// The decoder of device messages on bytes alone: every boundary a read can stop at, the limits
// and the refusals.
#include "mirror/detail/device_message_decoder.hpp"
#include "tests/mirror/unit/device_message_wire.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <span>
#include <string>
#include <vector>

namespace kavro::mirror {
namespace {

using testing::ack_message;
using testing::bytes;
using testing::clipboard_message;
using testing::WireBytes;

// Views the same bytes as unsigned without copying them. The span is valid only while the string
// behind `wire` lives and is not modified.
std::span<const std::uint8_t> wire_span(std::string_view wire) {
  return {reinterpret_cast<const std::uint8_t*>(wire.data()), wire.size()};
}

std::string_view field_name(DeviceMessageField field) {
  switch (field) {
  case DeviceMessageField::type:
    return "type";
  case DeviceMessageField::clipboard_length:
    return "clipboard-length";
  case DeviceMessageField::clipboard_text:
    return "clipboard-text";
  case DeviceMessageField::ack_sequence:
    return "ack-sequence";
  }
  // Reached only by a value outside the four enumerators; "?" matches no expected line, so such a
  // field fails the comparison.
  return "?";
}

// One outcome as a line: "text <abc> 8", "ack 7 9", "more clipboard-length 5", "refused ...".
std::string described(const DeviceMessageDecode& outcome) {
  // The alternatives are tried in turn, and the refusal is what remains. The final `std::get`
  // relies on that and would throw if the variant held anything else.
  if (const auto* decoded = std::get_if<DecodedDeviceMessage>(&outcome)) {
    if (const auto* text = std::get_if<DeviceClipboardText>(&decoded->message)) {
      // Long texts are named by their size only.
      const std::string shown =
          text->text.size() <= 16 ? text->text : fmt::format("{} bytes", text->text.size());
      // `consumed` covers the whole message, header included: "abc" gives 1 type byte, 4 length
      // bytes and 3 of text, so 8.
      return fmt::format("text <{}> {}", shown, decoded->consumed);
    }
    return fmt::format("ack {} {}", std::get<DeviceClipboardAck>(decoded->message).sequence,
                       decoded->consumed);
  }
  // `needed` is the total size counted from the message's start, not how many bytes are still
  // missing: with three bytes of a clipboard header present it is still 5.
  if (const auto* incomplete = std::get_if<DeviceMessageIncomplete>(&outcome))
    return fmt::format("more {} {}", field_name(incomplete->field), incomplete->needed);
  return "refused " + std::get<DeviceMessageRefused>(outcome).reason;
}

// Decodes from the front of `wire` until a message is missing bytes or refused: every outcome.
std::vector<std::string> decode_all(std::string_view wire) {
  std::vector<std::string> outcomes;
  for (;;) {
    const auto outcome = decode_device_message(wire_span(wire));
    // Recorded before the check below, so the list also holds the outcome that ended the loop.
    // Input made of whole messages therefore ends in "more type 1", from decoding the empty rest.
    outcomes.push_back(described(outcome));
    const auto* decoded = std::get_if<DecodedDeviceMessage>(&outcome);
    if (decoded == nullptr)
      return outcomes;
    // The loop ends only because each decoded message takes at least its own bytes off the front.
    wire.remove_prefix(decoded->consumed);
  }
}

// The wire fed to a buffer one byte at a time, decoded after each byte as a reader would: the
// messages decoded, and what was asked for before each one.
struct Fed {
  // Holds a refusal as its last entry if one ended the feeding.
  std::vector<std::string> messages;
  // Starts true and is cleared for good by the first bad request. The upper bound it is checked
  // against is the size of the whole wire, which equals the message's own end only when the wire
  // holds a single message.
  bool asked_for_no_more_than_one_message = true;
};

Fed feed_byte_by_byte(std::string_view wire) {
  Fed fed;
  WireBytes buffered;
  for (const char byte : wire) {
    buffered.push_back(byte);
    // Decoding repeats until the decoder asks for more, because bytes left after one message could
    // already hold another. After a message that ends on the newest byte, the second pass sees an
    // empty buffer and asks for the type.
    for (;;) {
      const auto outcome = decode_device_message(wire_span(buffered));
      // A request no larger than the buffer would leave a reader stuck, as it already has those
      // bytes; one beyond the wire would make it wait for bytes that never come.
      if (const auto* incomplete = std::get_if<DeviceMessageIncomplete>(&outcome)) {
        // What is asked for never lies past the message's own end.
        if (incomplete->needed <= buffered.size() || incomplete->needed > wire.size())
          fed.asked_for_no_more_than_one_message = false;
        break;
      }
      const auto* decoded = std::get_if<DecodedDeviceMessage>(&outcome);
      // A refusal gives no consumed size, so there is no place to resume from and the remaining
      // bytes are not fed.
      if (decoded == nullptr) {
        fed.messages.push_back(described(outcome));
        return fed;
      }
      fed.messages.push_back(described(outcome));
      // Drops only the decoded message, so the next one starts at the front of the buffer, where
      // the decoder expects it.
      buffered.erase(0, decoded->consumed);
    }
  }
  return fed;
}

TEST(device_message_decoder, decodes_and_refuses_by_the_rules) {
  const std::string longest(kMaxDeviceClipboardBytes, 'z');
  struct Case {
    const char* name;
    WireBytes wire;
    // The complete sequence of outcomes, including the final "more" or "refused", so an extra or
    // missing message fails the case as well.
    std::vector<std::string> outcomes;
  };
  // The limit is 262144 bytes, or 0x00040000, so the length bytes 0, 4, 0, 1 announce 262145. That
  // case sends only the five header bytes, which shows the refusal comes before any text arrives.
  // A text at the limit takes 5 more bytes, 262149 in all. In the invalid pair, 0xC3 opens a
  // two-byte character but 0x28 cannot continue it.
  const Case cases[] = {
      {"empty input", "", {"more type 1"}},
      {"a text", clipboard_message("abc"), {"text <abc> 8", "more type 1"}},
      {"an empty text", clipboard_message(""), {"text <> 5", "more type 1"}},
      {"a text of several-byte characters",
       clipboard_message("h\xC3\xA9\xF0\x9F\x98\x80"),
       {"text <h\xC3\xA9\xF0\x9F\x98\x80> 12", "more type 1"}},
      {"an acknowledgement, big-endian",
       bytes({1, 0, 0, 0, 0, 0, 0, 1, 2}),
       {"ack 258 9", "more type 1"}},
      {"the largest sequence",
       ack_message(0xFFFFFFFFFFFFFFFF),
       {"ack 18446744073709551615 9", "more type 1"}},
      {"two messages in one buffer",
       clipboard_message("abc") + ack_message(7),
       {"text <abc> 8", "ack 7 9", "more type 1"}},
      {"a message and the start of the next",
       ack_message(7) + bytes({0, 0, 0}),
       {"ack 7 9", "more clipboard-length 5"}},
      {"a text of exactly the limit",
       clipboard_message(longest),
       {"text <262144 bytes> 262149", "more type 1"}},
      {"the limit announced, the text still coming",
       clipboard_message(longest).substr(0, 1000),
       {"more clipboard-text 262149"}},
      {"one past the limit, refused before its text",
       bytes({0, 0, 4, 0, 1}),
       {"refused clipboard-too-large"}},
      {"the largest length", bytes({0, 0xFF, 0xFF, 0xFF, 0xFF}), {"refused clipboard-too-large"}},
      {"invalid UTF-8", bytes({0, 0, 0, 0, 2, 0xC3, 0x28}), {"refused clipboard-invalid-utf8"}},
      {"a lone continuation byte", clipboard_message("\x80"), {"refused clipboard-invalid-utf8"}},
      {"unknown type", bytes({2}), {"refused unknown-device-message:2"}},
      {"unknown type 255", bytes({255, 0, 0}), {"refused unknown-device-message:255"}},
      {"a text, then an unknown type",
       clipboard_message("a") + bytes({9}),
       {"text <a> 6", "refused unknown-device-message:9"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(decode_all(c.wire), c.outcomes) << c.name;
}

TEST(device_message_decoder, every_split_asks_for_the_rest_and_decodes_once) {
  struct Case {
    const char* name;
    WireBytes wire;
    // The field each shorter prefix ends inside of, by its length.
    std::vector<std::string> prefixes;
    // What feeding the whole wire byte by byte must yield: one message per case, decoded once.
    std::vector<std::string> messages;
  };
  // For "ab" the request moves twice: 1 byte for the type, then 5 to complete the length, then 7
  // once the length is known. An empty text is complete at its fifth byte, so it never asks for
  // text. The acknowledgement number is 0x0102030405060708 in decimal; its eight distinct bytes
  // would expose any swapped order.
  const Case cases[] = {
      {"a text",
       clipboard_message("ab"),
       {"more type 1", "more clipboard-length 5", "more clipboard-length 5",
        "more clipboard-length 5", "more clipboard-length 5", "more clipboard-text 7",
        "more clipboard-text 7"},
       {"text <ab> 7"}},
      {"an empty text",
       clipboard_message(""),
       {"more type 1", "more clipboard-length 5", "more clipboard-length 5",
        "more clipboard-length 5", "more clipboard-length 5"},
       {"text <> 5"}},
      {"an acknowledgement",
       ack_message(0x0102030405060708),
       {"more type 1", "more ack-sequence 9", "more ack-sequence 9", "more ack-sequence 9",
        "more ack-sequence 9", "more ack-sequence 9", "more ack-sequence 9", "more ack-sequence 9",
        "more ack-sequence 9"},
       {"ack 72623859790382856 9"}},
  };
  for (const auto& c : cases) {
    // The loop below indexes `prefixes` by length, so a list of another size must stop the test
    // before it reads out of range.
    ASSERT_EQ(c.prefixes.size(), c.wire.size()) << c.name;
    // Covers the strict prefixes only, from no bytes to all but the last; the complete message is
    // decoded by the feeding below.
    for (std::size_t length = 0; length < c.wire.size(); ++length) {
      EXPECT_EQ(described(decode_device_message(wire_span(c.wire).first(length))),
                c.prefixes[length])
          << c.name << ", first " << length << " bytes";
    }
    const Fed fed = feed_byte_by_byte(c.wire);
    EXPECT_EQ(fed.messages, c.messages) << c.name;
    // Each wire here is exactly one message, so the wire's size is the message's end and the flag
    // tests what its name says.
    EXPECT_TRUE(fed.asked_for_no_more_than_one_message) << c.name;
  }
}

TEST(device_message_decoder, messages_arriving_byte_by_byte_decode_once_each_in_order) {
  const std::string longest(kMaxDeviceClipboardBytes, 'q');
  // The order puts an empty text and one of the largest size between acknowledgements. If any
  // message consumed a byte too many or too few, the one after it would start at the wrong place
  // and the list would differ.
  const WireBytes wire = clipboard_message("first") + ack_message(41) + clipboard_message("") +
                         clipboard_message(longest) + ack_message(42);
  const Fed fed = feed_byte_by_byte(wire);
  const std::vector<std::string> expected = {"text <first> 10", "ack 41 9", "text <> 5",
                                             "text <262144 bytes> 262149", "ack 42 9"};
  // Only the messages are compared: with several in the wire, the flag's upper bound is the end of
  // them all rather than of the current one.
  EXPECT_EQ(fed.messages, expected);
}

} // namespace
} // namespace kavro::mirror

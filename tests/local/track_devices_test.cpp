/*
 * Follows device tracking from raw bytes to reported changes: take_track_message cuts one
 * length-prefixed message at a time off the front of a growing buffer,
 * tracked_devices_from_message turns the text into rows by serial, and tracked_device_changes
 * compares two such sets. The reader has three outcomes that the cases keep apart: a failure, a
 * success with no message yet, and a success whose payload may be empty. The last case pins the
 * JSON text of a session event.
 */
#include "local/detail/track_devices.hpp"

#include <gtest/gtest.h>

namespace kavro::local {
namespace {

// Four hex digits and the terminator fill the array exactly, so a payload must stay within 0xffff
// bytes. "abc" becomes "0003abc".
std::string track_message(std::string_view payload) {
  char length[5];
  std::snprintf(length, sizeof length, "%04zx", payload.size());
  return std::string(length) + std::string(payload);
}

TEST(LocalTrackReader, takes_whole_messages_and_waits_for_the_rest) {
  std::string buffer = track_message("A1\tdevice usb:1 transport_id:3\n") + "0000" + "00";
  // The outer value is false for an unreadable length, the inner one while the message is
  // incomplete; both are checked before ** reads the text.
  auto first = take_track_message(buffer);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, "A1\tdevice usb:1 transport_id:3\n");
  auto empty = take_track_message(buffer);
  ASSERT_TRUE(empty && *empty);
  EXPECT_EQ(**empty, "");
  // Two bytes of the next length: nothing yet, and nothing is consumed.
  auto partial = take_track_message(buffer);
  ASSERT_TRUE(partial);
  EXPECT_FALSE(*partial);
  // The "00" left in the buffer becomes the length 0003, with two of its three payload bytes
  // behind it.
  buffer += "03ab";
  partial = take_track_message(buffer);
  ASSERT_TRUE(partial);
  EXPECT_FALSE(*partial) << "a short payload waits for its last byte";
  buffer += "c";
  auto last = take_track_message(buffer);
  ASSERT_TRUE(last && *last);
  EXPECT_EQ(**last, "abc");
  EXPECT_TRUE(buffer.empty());
}

TEST(LocalTrackReader, refuses_lengths_it_cannot_read) {
  // The last: a byte above ASCII, then three digits (apart, so that the escape ends at ff).
  const char* refused[] = {"00g1", "+001", " 001", "zzzz",
                           ("\xff"
                            "000")};
  // strtoul would accept "+001" and " 001"; here each of the four bytes has to be a hex digit.
  for (const char* bytes : refused) {
    std::string buffer = bytes;
    EXPECT_FALSE(take_track_message(buffer)) << bytes;
  }
  // Four digits reach 0xffff at most, below the 4194304-byte limit: the largest length is
  // legal and waits for its payload.
  std::string largest = "FFFF";
  auto waits = take_track_message(largest);
  ASSERT_TRUE(waits);
  EXPECT_FALSE(*waits);
  // Uppercase digits count too: 000A is ten.
  std::string upper = "000A" + std::string(10, 'x');
  auto read = take_track_message(upper);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->size(), 10u);
}

TEST(LocalTrackReader, replaces_invalid_bytes_of_a_payload) {
  // The length counts raw bytes, ten here. Replacing the bad byte with the three of U+FFFD makes
  // twelve, so the message has to be cut before it is repaired.
  std::string buffer = track_message("S\xff device\n");
  auto read = take_track_message(buffer);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, "S\xef\xbf\xbd device\n");
}

TEST(LocalTrackedDevices, keep_known_states_and_the_last_row_of_a_serial) {
  const auto devices = tracked_devices_from_message("A device usb:1-1 transport_id:4\n"
                                                    "B weird transport_id:5\n"
                                                    "C unauthorized usb:2\n"
                                                    "A offline transport_id:6\n");
  // B's unknown state drops its row, A's later row replaces both state and id, and C, having no
  // transport_id, gets nullopt.
  const TrackedDevices expected{{"A", {"offline", "6"}}, {"C", {"unauthorized", std::nullopt}}};
  EXPECT_EQ(devices, expected);
}

TEST(LocalTrackedChanges, report_each_difference_in_byte_order) {
  const TrackedDevices before{{"B1", {"device", "1"}}, {"A2", {"device", "2"}},
                              {"A1", {"device", "3"}}, {"K", {"device", "4"}},
                              {"T", {"device", "5"}},  {"U", {"device", std::nullopt}}};
  const TrackedDevices after{{"K", {"device", "4"}},
                             {"T", {"device", "9"}},
                             {"U", {"offline", std::nullopt}},
                             {"a", {"device", "7"}}};
  // K is unchanged and so absent; T differs in its id alone and U in its state alone. Uppercase
  // serials sort before "a".
  const std::vector<TrackedChange> expected{
      {"A1", {"disconnected", std::nullopt}}, {"A2", {"disconnected", std::nullopt}},
      {"B1", {"disconnected", std::nullopt}}, {"T", {"device", "9"}},
      {"U", {"offline", std::nullopt}},       {"a", {"device", "7"}}};
  EXPECT_EQ(tracked_device_changes(before, after), expected);
  EXPECT_TRUE(tracked_device_changes(after, after).empty());
  // A "0000" message: every tracked phone left.
  EXPECT_EQ(tracked_device_changes(after, tracked_devices_from_message("")).size(), 4u);
}

TEST(LocalTrackedChanges, an_id_that_appears_or_vanishes_is_a_change) {
  const TrackedDevices without{{"S", {"device", std::nullopt}}};
  // An empty id differs from no id, so the comparison must not treat nullopt as "".
  const TrackedDevices with{{"S", {"device", ""}}};
  EXPECT_EQ(tracked_device_changes(without, with).size(), 1u);
  EXPECT_EQ(tracked_device_changes(with, without).size(), 1u);
}

TEST(LocalUsbSessionEvent, writes_its_keys_in_order) {
  UsbDeviceSessionEvent event{"S", std::nullopt, "disconnected", std::nullopt, 3};
  // Absent values are written as null; their keys stay in the record.
  EXPECT_EQ(json::write_record(event),
            R"({"serial":"S","device_id":null,"state":"disconnected","transport_id":null,)"
            R"("generation":3})");
}

} // namespace
} // namespace kavro::local

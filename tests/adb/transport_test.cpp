/*
 * Checks how a device serial is validated and tied to the port of the adb server that reaches it.
 * The registry stores one port per serial and applies the serial check on both registration and
 * lookup. build_transport_map merges the device lists of two servers into such ports, 5038 for the
 * private one and 5037 for the system one.
 */
#include "adb/detail/transport_serial.hpp"
#include "adb/runner.hpp"
#include "adb/transport_registry.hpp"
#include "tests/support/test_private_adb.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace kavro::adb {
namespace {

using kavro::testing::test_private_adb;

TEST(TransportSerial, accepts_1_to_256_bytes_without_white_space) {
  struct Case {
    std::string serial;
    bool valid;
  };
  // The limit counts bytes, not characters, and white space includes the Unicode kinds. Other
  // non-ASCII text passes if it is valid UTF-8. The "no" "break" literal is split because the b
  // would otherwise be read as another hex digit of the escape before it.
  const Case cases[] = {
      {"emulator-5554", true},
      {"127.0.0.1:5555", true},
      {std::string(256, 'a'), true},
      {std::string(255, 'a') + "\xc3\xa9", false}, // 257 bytes
      {std::string(257, 'a'), false},
      {"", false},
      {"has space", false},
      {"tab\there", false},
      {"trailing\n", false},
      {"ideographic\xe3\x80\x80space", false}, // U+3000
      {"no\xc2\xa0"
       "break",
       false},                            // U+00A0
      {"next\xc2\x85line", false},        // U+0085
      {"narrow\xe2\x80\xafspace", false}, // U+202F
      {"caf\xc3\xa9", true},
      {"bad\xff", false},
  };
  // Both functions must agree on every row; the second wraps the same verdict in a result with an
  // error.
  for (const auto& [serial, valid] : cases) {
    EXPECT_EQ(is_valid_transport_serial(serial), valid) << serial;
    EXPECT_EQ(validate_adb_serial(serial).has_value(), valid) << serial;
  }
  EXPECT_EQ(validate_adb_serial("").error().text(), "invalid serial");
}

TEST(TransportRegistry, registrations_replace_earlier_ones_and_lookups_check_the_serial) {
  TransportRegistry registry;
  EXPECT_EQ(registry.transport_port_for_serial("phone").error().message,
            "No discovered ADB transport for device");
  ASSERT_TRUE(registry.register_device_transport("phone", 5037));
  EXPECT_EQ(registry.transport_port_for_serial("phone"), 5037);
  ASSERT_TRUE(registry.register_device_transport("phone", 5038));
  EXPECT_EQ(registry.transport_port_for_serial("phone"), 5038);

  // 5037 and 5038 were accepted above, but 5039 is refused even for a valid, known serial.
  EXPECT_EQ(registry.register_device_transport("phone", 5039).error().message,
            "Invalid ADB device transport");
  EXPECT_EQ(registry.register_device_transport("two words", 5038).error().message,
            "Invalid ADB device transport");
  // A malformed serial gets its own error, distinct from that of a valid serial nobody registered.
  EXPECT_EQ(registry.transport_port_for_serial("two words").error().message, "Invalid ADB serial");
  // The refused registration left the earlier port in place.
  EXPECT_EQ(registry.transport_port_for_serial("phone"), 5038);
}

TEST(TransportRegistry, check_device_transport_passes_without_a_serial) {
  TransportRegistry registry;
  // Without a serial there is no device to look up, so even an empty registry passes.
  EXPECT_TRUE(check_device_transport(registry, std::nullopt));
  EXPECT_EQ(check_device_transport(registry, "never-registered").error().message,
            "No discovered ADB transport for device");
  ASSERT_TRUE(registry.register_device_transport("check-registered", 5038));
  EXPECT_TRUE(check_device_transport(registry, "check-registered"));
}

TEST(TransportMap, the_private_server_wins_every_tie) {
  using Rows = std::vector<TransportCandidate>;
  struct Case {
    const char* what;
    Rows private_list;
    Rows system_list;
    std::map<std::string, std::uint16_t> expected;
  };
  // Each row is a serial and whether it is ready. A serial on both lists goes to 5037 only when
  // the system row is ready and no private row is. Private rows {a, false}, {a, true} against a
  // ready system row therefore give 5038, while two unready private rows give 5037.
  const Case cases[] = {
      {"ready only on the system server", {{"a", false}}, {{"a", true}}, {{"a", 5037}}},
      {"ready on both", {{"a", true}}, {{"a", true}}, {{"a", 5038}}},
      {"ready on neither", {{"a", false}}, {{"a", false}}, {{"a", 5038}}},
      {"ready only on the private server", {{"a", true}}, {{"a", false}}, {{"a", 5038}}},
      {"only one server lists each", {{"p", false}}, {{"s", false}}, {{"p", 5038}, {"s", 5037}}},
      {"the system list's last row counts", {}, {{"a", true}, {"a", false}}, {{"a", 5037}}},
      {"a later private row does not undo a ready system row",
       {{"a", false}, {"a", false}},
       {{"a", true}},
       {{"a", 5037}}},
      {"a ready private row replaces a ready system row even after an unready one",
       {{"a", false}, {"a", true}},
       {{"a", true}},
       {{"a", 5038}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(build_transport_map(c.private_list, c.system_list), c.expected) << c.what;
  }
}

} // namespace
} // namespace kavro::adb

/*
 * Pins four helpers of the local USB code with literal input, so no adb server or phone is needed:
 * the JSON form of a host status, the parser that maps serials to transport ids, the filter that
 * drops phones not online, and the step table for parallel claims. The cases share no state and
 * can run in any order.
 */
#include "local/detail/pc_status.hpp"

#include <gtest/gtest.h>

namespace kavro::local {
namespace {

TEST(LocalHostStatusJson, writes_all_eleven_keys_and_leaves_an_absent_error_out) {
  LocalHostStatus status;
  EXPECT_EQ(local_host_status_to_json(status), R"({"configured":false,"devices":[]})");
  device::UsbDeviceInfo phone;
  phone.serial = "R58M123";
  phone.state = "device";
  phone.transport_id = "7";
  phone.width = 1080;
  phone.height = 2400;
  phone.orientation = 1;
  status.configured = true;
  status.devices.push_back(phone);
  status.scan_error = "adb timed out";
  // Unset device fields are written as null, whereas an unset scan_error loses its key. The
  // comparison is on the whole text, so it also fixes the key order.
  EXPECT_EQ(local_host_status_to_json(status),
            R"({"configured":true,"devices":[{"serial":"R58M123","state":"device",)"
            R"("transport_id":"7","usb_path":null,"manufacturer":null,"model":null,)"
            R"("android_version":null,"width":1080,"height":2400,"dpi":null,"orientation":1}],)"
            R"("scan_error":"adb timed out"})");
}

TEST(LocalTransportIds, reads_the_first_token_of_each_device_line) {
  // The first transport_id: token of a line counts even when blank, so EMPTY maps to "" and not to
  // 9. The second R58M123 line replaces 7 with 8, and its later token 1 is ignored. NONE has no
  // token and gets no entry.
  const auto ids =
      parse_transport_ids("List of devices attached\r\n"
                          "* daemon started successfully\n"
                          "R58M123 device usb:1-1 product:x model:y device:z transport_id:7\n"
                          "EMPTY unauthorized transport_id: transport_id:9\n"
                          "NONE offline usb:2\n"
                          "\n"
                          "R58M123\tdevice transport_id:8 transport_id:1\n");
  const std::map<std::string, std::string> expected{{"EMPTY", ""}, {"R58M123", "8"}};
  EXPECT_EQ(ids, expected);
}

TEST(LocalOnlineFilter, keeps_only_the_exact_device_state_and_its_order) {
  std::vector<device::UsbDeviceInfo> phones;
  // The serial is the index in this list, so survivors "0" and "5" prove both the exact match,
  // without case folding or trimming, and the kept order.
  for (const char* state : {"device", "offline", "Device", "device ", "unauthorized", "device"}) {
    device::UsbDeviceInfo phone;
    phone.serial = std::to_string(phones.size());
    phone.state = state;
    phones.push_back(phone);
  }
  retain_online_devices(phones);
  ASSERT_EQ(phones.size(), 2u);
  EXPECT_EQ(phones[0].serial, "0");
  EXPECT_EQ(phones[1].serial, "5");
}

TEST(LocalClaimConcurrency, follows_the_number_of_online_phones) {
  // The pairs sit on both sides of each step: 20 gives 12 and 21 gives 20, 64 gives 20 and 65
  // gives 32. Zero phones still yield a usable limit of 12.
  const std::pair<std::size_t, std::size_t> table[] = {{0, 12},  {20, 12}, {21, 20},
                                                       {64, 20}, {65, 32}, {500, 32}};
  for (const auto& [online, limit] : table)
    EXPECT_EQ(claim_concurrency(online), limit) << online;
}

} // namespace
} // namespace kavro::local

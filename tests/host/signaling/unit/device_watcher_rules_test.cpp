// The device watcher's pure steps: the capture gate's capacity by the number of phones it knows,
// and the transport ids of "adb devices -l".
#include "host/capture/detail/start_gate.hpp"
#include "host/signaling/detail/device_watcher.hpp"
#include "tests/core/async/support.hpp"

#include <gtest/gtest.h>

namespace kavro::host {
namespace {

// These tests drive three plain functions without a real adb. Phone counts go through
// update_limit_from_count into a gate, chosen on both sides of each step, such as 32 giving 12 and
// 33 giving 16. A second gate first collects a penalty from failed starts, which must outlast
// later count changes. The last test turns device text into a map from serial to id.
TEST(DeviceWatcherRules, the_gate_capacity_steps_by_the_number_of_known_phones) {
  const std::vector<std::pair<std::size_t, std::uint32_t>> cases{
      {0, 12}, {1, 12}, {32, 12}, {33, 16}, {64, 16}, {65, 20}, {128, 20}, {129, 24}, {1000, 24}};
  auto gate = std::make_shared<CaptureStartGate>();
  for (const auto& [phones, capacity] : cases) {
    EXPECT_EQ(capture_capacity_for(phones), capacity) << phones;
    update_limit_from_count(*gate, phones);
    EXPECT_EQ(gate->counters().capacity, capacity) << phones;
    EXPECT_EQ(gate->counters().limit, capacity) << phones;
  }
}

TEST(DeviceWatcherRules, the_limit_keeps_the_failure_penalty_down_to_two) {
  auto gate = std::make_shared<CaptureStartGate>();
  async::testing::block_on(
      async::default_runtime(),
      [](std::shared_ptr<CaptureStartGate> gate) -> boost::asio::awaitable<void> {
        // Each admission is released as failed before the next is awaited, so at most one is held
        // at a time.
        for (int i = 0; i < 30; ++i) {
          auto admission = co_await admit_capture_start(gate);
          release_capture_start_gate_after_failure(admission);
        }
      }(gate));
  const auto penalty = gate->counters().penalty;
  // With no penalty the limit would equal the capacity, and the loop below would prove nothing.
  ASSERT_GT(penalty, 0u);
  for (const std::size_t phones : {0u, 40u, 100u, 200u}) {
    update_limit_from_count(*gate, phones);
    const auto capacity = capture_capacity_for(phones);
    const auto counters = gate->counters();
    EXPECT_EQ(counters.capacity, capacity) << phones;
    // The difference is signed, so a penalty above the capacity goes negative and is raised to 2.
    EXPECT_EQ(counters.limit, std::max<std::int64_t>(std::int64_t{capacity} - counters.penalty, 2))
        << phones;
  }
}

TEST(DeviceWatcherRules, reads_each_serial_s_transport_id_the_later_line_winning) {
  // NOID has no transport_id and is left out; the last line counts though no newline ends it.
  const auto ids = parse_transport_ids("List of devices attached\r\n"
                                       "emulator-5554 device product:x transport_id:3\r\n"
                                       "NOID offline\n"
                                       "\n"
                                       "emulator-5554 device transport_id:4\n"
                                       "other unauthorized usb:1 transport_id:12");
  const std::map<std::string, std::string> expected{{"emulator-5554", "4"}, {"other", "12"}};
  EXPECT_EQ(ids, expected);
}

} // namespace
} // namespace kavro::host

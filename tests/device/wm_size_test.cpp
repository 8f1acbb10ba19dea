/*
 * Covers two separate things: reading a screen size from text output, and the registry of current
 * devices refusing further locks after a holder has thrown.
 */
#include "device/current_device_registry.hpp"
#include "device/wm_size.hpp"

#include <gtest/gtest.h>
#include <stdexcept>

namespace kavro::device {
namespace {

TEST(LocalWmSize, takes_the_first_line_with_two_sizes_above_zero) {
  struct Case {
    const char* output;
    std::optional<ScreenSize> size;
  };
  // Unlike a density, the physical size wins here because it comes first. A line with a zero,
  // negative or too large number is passed over, so "-1x5" gives way to "3x4" below it.
  const Case cases[] = {
      {"Physical size: 1080x2400\n", ScreenSize{1080, 2400}},
      {"Physical size: 1080x2400\nOverride size: 720x1600\n", ScreenSize{1080, 2400}},
      {"Physical size: 0x2400\nOverride size: 720x1600", ScreenSize{720, 1600}},
      {"1080X2400", std::nullopt},
      {"", std::nullopt},
      {"size: + 1x2", std::nullopt},
      {"size: +1 x +2\r\n", ScreenSize{1, 2}},
      {"a: 4294967295x1", ScreenSize{4294967295u, 1}},
      {"a: 4294967296x1", std::nullopt},
      {"a: -1x5\nb: 3x4", ScreenSize{3, 4}},
      {"720x1280", ScreenSize{720, 1280}},
      {"a: 1x2x3", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_wm_size(c.output), c.size) << c.output;
}

TEST(LocalCurrentDevices, a_holder_that_fails_breaks_the_registry_for_good) {
  CurrentDeviceRegistry registry;
  {
    auto guard = registry.lock();
    ASSERT_TRUE(guard);
    UsbDeviceInfo phone;
    phone.serial = "S";
    phone.state = "device";
    phone.model = "Pixel";
    (*guard)->emplace("S", phone);
  }
  // The guard is destroyed while the exception unwinds, and that marks the registry as broken,
  // even though this holder changed nothing in it.
  try {
    auto guard = registry.lock();
    throw std::runtime_error("failed");
  } catch (const std::runtime_error&) {
  }
  auto refused = registry.lock();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, kCurrentDeviceRegistryUnavailable);
}

} // namespace
} // namespace kavro::device

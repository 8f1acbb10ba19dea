/*
 * Feeds sample phone output to the density and orientation readers and compares the number each
 * one takes, or the lack of one.
 */
#include "device/phone_probes.hpp"

#include <gtest/gtest.h>

namespace kavro::device {
namespace {

TEST(PhoneProbeReaders, density_and_orientation_read_only_their_one_place) {
  struct DensityCase {
    const char* output;
    std::optional<std::uint32_t> dpi;
  };
  // The later override line wins: 440 then 400 gives 400. An unreadable override gives no value
  // and does not fall back to the physical density.
  const DensityCase densities[] = {
      {"Physical density: 440\nOverride density: 400\n", 400},
      {"Physical density: 440\n", 440},
      {"Physical density: 440\nOverride density: x\n", std::nullopt},
      {"density: +420", 420},
      {"density: -1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : densities)
    EXPECT_EQ(parse_wm_density(c.output), c.dpi) << c.output;

  struct OrientationCase {
    const char* output;
    std::optional<std::uint8_t> orientation;
  };
  // The first line that mentions the name decides. 300 does not fit eight bits, so the valid 2
  // below it is not used.
  const OrientationCase orientations[] = {
      {"INPUT MANAGER\n      SurfaceOrientation: 1\n", 1},
      {"  SurfaceOrientation: +1\r\n", 1},
      {"  SurfaceOrientation: 300\n  SurfaceOrientation: 2\n", std::nullopt},
      {"  SurfaceOrientation: 3: extra\n", 3},
      {"  SurfaceOrientation 2\n  SurfaceOrientation: 1\n", std::nullopt},
      {"  SurfaceOrientation: 255\n", 255},
      {"no such line\n", std::nullopt},
  };
  for (const auto& c : orientations)
    EXPECT_EQ(parse_surface_orientation(c.output), c.orientation) << c.output;
}

} // namespace
} // namespace kavro::device

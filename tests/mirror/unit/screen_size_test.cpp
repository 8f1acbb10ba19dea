// The screen size read from "wm size".
#include "mirror/control_session.hpp"

#include <gtest/gtest.h>

namespace kavro::mirror {
namespace {

// Runs a table of reports through parse_screen_size and compares each result with a size or with
// none. Text before the size on its line is ignored, one plus sign before a number is accepted,
// and blanks around the x are not.
TEST(screen_size, first_line_ending_in_a_size_wins) {
  struct Case {
    const char* report;
    std::optional<ScreenSize> expected;
  };
  // Rows with a refused line before a good one prove that reading goes on: 65536 is one past the
  // largest width accepted, so 3x4 is returned.
  const Case cases[] = {
      {"Physical size: 1080x2400\n", ScreenSize{1080, 2400}},
      {"Physical size: 1080x2400\r\nOverride size: 720x1600\r\n", ScreenSize{1080, 2400}},
      {"whatever stands before 640x480", ScreenSize{640, 480}},
      {"Physical size: +1080x+2400", ScreenSize{1080, 2400}},
      {"Physical size: 65535x1", ScreenSize{65535, 1}},
      // Lines that yield nothing are skipped.
      {"no size here\nPhysical size: 800x600\n", ScreenSize{800, 600}},
      {"Physical size: 0x2400\nOverride size: 720x1600", ScreenSize{720, 1600}},
      {"Physical size: -1080x2400\n1x2", ScreenSize{1, 2}},
      {"Physical size: 65536x2400\n3x4", ScreenSize{3, 4}},
      {"Physical size: 1080x\n\n   \n5x6", ScreenSize{5, 6}},
      {"Physical size: 1080 x 2400", std::nullopt},
      {"Physical size: ++1080x2400", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_screen_size(c.report), c.expected) << c.report;
}

} // namespace
} // namespace kavro::mirror

// GLib's slice allocator, with which the media stack allocates most of its small blocks, in a
// process that started as the program starts (the test main applies the heap policy first, as
// the program's main does): what a thread frees of them goes back to the arenas, not to caches
// that keep it.
#include "tests/support/process_memory.hpp"

#include <cstddef>
#include <glib.h>
#include <gtest/gtest.h>

namespace {

TEST(GlibSlices, what_a_thread_frees_goes_back_to_the_arenas) {
  constexpr std::size_t kSlices = 100;
  constexpr std::size_t kBytes = 48;
  const auto gain = kavro::testing::arenas_free_gain(
      kSlices, [] { return g_slice_alloc(kBytes); },
      [](void* slice) { g_slice_free1(kBytes, slice); });
  EXPECT_GE(gain, kSlices * kBytes);
}

} // namespace

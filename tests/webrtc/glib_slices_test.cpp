// GLib's slice allocator, with which the media stack allocates most of its small blocks, in a
// process that started as the program starts (the test main applies the heap policy first, as
// the program's main does): what a thread frees of them goes back to the arenas, not to caches
// that keep it.
#include <cstddef>
#include <glib.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <thread>
#include <vector>

namespace {

TEST(GlibSlices, what_a_thread_frees_goes_back_to_the_arenas) {
  constexpr std::size_t kSlices = 100;
  constexpr std::size_t kBytes = 48;
  std::size_t free_before = 0;
  std::size_t free_after = 0;
  // A thread of its own, as a pipeline's streaming thread, starting with empty caches.
  std::thread([&] {
    std::vector<gpointer> slices;
    for (std::size_t i = 0; i < kSlices; ++i)
      slices.push_back(g_slice_alloc(kBytes));
    free_before = mallinfo2().fordblks;
    for (gpointer slice : slices)
      g_slice_free1(kBytes, slice);
    free_after = mallinfo2().fordblks;
  }).join();
  EXPECT_GE(free_after, free_before + kSlices * kBytes);
}

} // namespace

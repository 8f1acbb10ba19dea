// The thread that stops and frees closed pipelines: what a pipeline's teardown freed leaves the
// process's resident memory, so that peers that come and go cost what one does. And GLib's slice
// allocator, with which the media stack allocates most of its small blocks, in a process that
// started as the program starts (the test main applies the heap policy first, as the program's
// main does): what a thread frees of them goes back to the arenas, not to caches that keep it.
#include "tests/support/process_memory.hpp"
#include "webrtc/detail/pipeline_reaper.hpp"

#include <cstdlib>
#include <future>
#include <glib.h>
#include <gtest/gtest.h>
#include <vector>

namespace kavro::webrtc {
namespace {

TEST(PipelineReaper, what_a_freed_pipeline_gave_up_leaves_the_resident_memory) {
  constexpr std::size_t kBlocks = 512;
  constexpr std::size_t kBlock = 64 * 1024; // below the size the allocator maps on its own
  constexpr long kFreedKib = kBlocks * kBlock / 1024;
  // As a pipeline's teardown frees on the reaper's thread: many blocks its threads took, each
  // beside a small one that lives on (so none is at the top of its arena, which glibc gives back
  // by itself).
  std::vector<void*> living;
  std::promise<long> before_free;
  reap([&] {
    std::vector<void*> blocks;
    for (std::size_t i = 0; i < kBlocks; ++i) {
      blocks.push_back(kavro::testing::resident_block(kBlock));
      living.push_back(kavro::testing::resident_block(64));
    }
    before_free.set_value(kavro::testing::status_kib("VmRSS"));
    for (void* block : blocks)
      std::free(block);
  });
  const long resident_before = before_free.get_future().get();
  // Work runs in order: this reads after the reaper is done with the pipeline.
  std::promise<long> after_free;
  reap([&] { after_free.set_value(kavro::testing::status_kib("VmRSS")); });
  const long resident_after = after_free.get_future().get();
  for (void* block : living)
    std::free(block);
  EXPECT_LT(resident_after, resident_before - kFreedKib / 2);
}

TEST(GlibSlices, what_a_thread_frees_goes_back_to_the_arenas) {
  constexpr std::size_t kSlices = 100;
  constexpr std::size_t kBytes = 48;
  const auto gain = kavro::testing::arenas_free_gain(
      kSlices, [] { return g_slice_alloc(kBytes); },
      [](void* slice) { g_slice_free1(kBytes, slice); });
  EXPECT_GE(gain, kSlices * kBytes);
}

} // namespace
} // namespace kavro::webrtc

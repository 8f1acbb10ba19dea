// The heap policy of a process that started as the program starts (the test main applies it
// first, as the program's main does): what threads free goes back to the system or to the next
// threads, however many threads come and go and whatever they freed before.
#include "core/heap_policy.hpp"
#include "tests/support/process_memory.hpp"

#include <barrier>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <malloc.h>
#include <string>
#include <thread>
#include <vector>

namespace kavro {
namespace {

// The arenas the allocator has made so far, from its own report.
std::size_t arenas() {
  char* text = nullptr;
  std::size_t size = 0;
  FILE* report = open_memstream(&text, &size);
  malloc_info(0, report);
  std::fclose(report);
  const std::string xml(text, size);
  std::free(text);
  std::size_t count = 0;
  for (auto at = xml.find("<heap nr="); at != std::string::npos; at = xml.find("<heap nr=", at + 1))
    ++count;
  return count;
}

TEST(HeapPolicy, threads_that_allocate_at_once_share_the_limited_arenas) {
  constexpr std::size_t kThreads = 4 * kHeapArenas;
  // Every thread holds its block until all have one, so none can take an arena another let go.
  std::barrier all_allocated(kThreads + 1);
  std::barrier counted(kThreads + 1);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      void* block = kavro::testing::resident_block(1024);
      all_allocated.arrive_and_wait();
      counted.arrive_and_wait();
      std::free(block);
    });
  }
  all_allocated.arrive_and_wait();
  const auto made = arenas();
  counted.arrive_and_wait();
  for (auto& thread : threads)
    thread.join();
  EXPECT_LE(made, static_cast<std::size_t>(kHeapArenas));
}

TEST(HeapPolicy, a_large_block_a_thread_frees_leaves_no_arena_holding_it) {
  constexpr std::size_t kMiB = 1024 * 1024;
  std::size_t held_before = 0;
  std::size_t held_after = 0;
  // On a thread of its own, as a pipeline's streaming thread.
  std::thread([&] {
    // A 4 MiB block freed first would teach the allocator to keep blocks up to its size; then
    // one of 2 MiB, as a peer's RTP session frees when the peer ends.
    std::free(kavro::testing::resident_block(4 * kMiB));
    held_before = mallinfo2().arena;
    std::free(kavro::testing::resident_block(2 * kMiB));
    held_after = mallinfo2().arena;
  }).join();
  // What the arenas took from the system for the block and kept once it was freed.
  EXPECT_LT(held_after, held_before + kHeapReturnBytes);
}

TEST(HeapPolicy, what_a_thread_frees_goes_back_to_the_arenas_not_to_a_cache_of_the_thread) {
  constexpr std::size_t kBlocks = 7;
  constexpr std::size_t kBytes = 1000;
  const auto gain = kavro::testing::arenas_free_gain(
      kBlocks, [] { return kavro::testing::resident_block(kBytes); }, std::free);
  EXPECT_GE(gain, kBlocks * kBytes);
}

} // namespace
} // namespace kavro

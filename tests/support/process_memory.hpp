#pragma once

// What the kernel reports of this process's memory, for the benchmarks and tests that bound it.

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <malloc.h>
#include <string>
#include <thread>
#include <vector>

namespace kavro::testing {

// Kibibytes of a "/proc/self/status" line ("VmRSS", "VmHWM"); -1 when there is none.
inline long status_kib(const std::string& key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(key + ":"))
      return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

// Resets the peak ("VmHWM") to what is resident now and answers that.
inline long reset_peak_kib() {
  std::ofstream("/proc/self/clear_refs") << "5";
  return status_kib("VmRSS");
}

// A block of `bytes` from malloc with every byte written, so that its pages are resident. The
// compiler is told the block is read, so that it keeps an allocation nothing else reads. Freed
// with std::free.
inline void* resident_block(std::size_t bytes) {
  void* block = std::malloc(bytes);
  std::memset(block, 1, bytes);
  asm volatile("" : : "r"(block) : "memory");
  return block;
}

// How many bytes more the arenas count free once a thread of its own (whose caches start empty,
// as a new streaming thread's do) has given back, with `give`, the `blocks` it took with `take`.
// A block a cache keeps counts as in use.
template <typename Take, typename Give>
std::size_t arenas_free_gain(std::size_t blocks, Take take, Give give) {
  std::size_t free_before = 0;
  std::size_t free_after = 0;
  std::thread([&] {
    std::vector<void*> taken;
    for (std::size_t i = 0; i < blocks; ++i)
      taken.push_back(take());
    free_before = mallinfo2().fordblks;
    for (void* block : taken)
      give(block);
    free_after = mallinfo2().fordblks;
  }).join();
  return free_after > free_before ? free_after - free_before : 0;
}

} // namespace kavro::testing

#pragma once

// What the kernel reports of this process's memory, for the benchmarks and tests that bound it.

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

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

} // namespace kavro::testing

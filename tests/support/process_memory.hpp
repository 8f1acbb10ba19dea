#pragma once

// What the kernel reports of this process's memory, for the benchmarks and tests that bound it.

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

} // namespace kavro::testing

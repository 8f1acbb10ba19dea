#pragma once

// What the kernel reports of this process's memory, for benchmarks that bound it.

#include <fstream>
#include <string>

namespace kavro::bench {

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

} // namespace kavro::bench

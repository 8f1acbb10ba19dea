#pragma once

// Which single-thread runtime a phone's video capture runs on, and with it the forwarders of its
// viewers: together on one thread, the capture writes each unit to their tracks itself, and each
// readiness of its socket wakes only that thread. A phone first asked for gets the runtime with
// the fewest phones so far and keeps it, so that the phones spread evenly over the threads.

#include "core/async/runtime.hpp"

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kavro::host {

class CaptureHomes {
public:
  // `runtimes` outlives this.
  explicit CaptureHomes(async::SingleThreadRuntimes& runtimes);
  CaptureHomes(const CaptureHomes&) = delete;
  CaptureHomes& operator=(const CaptureHomes&) = delete;

  async::Runtime& of(std::string_view serial);

private:
  async::SingleThreadRuntimes& runtimes_;
  std::mutex mutex_;
  std::unordered_map<std::string, std::size_t> chosen_;
  std::vector<std::size_t> phones_;
};

} // namespace kavro::host

#include "host/capture/detail/capture_homes.hpp"

#include <algorithm>
#include <iterator>

namespace kavro::host {

CaptureHomes::CaptureHomes(async::SingleThreadRuntimes& runtimes)
    : runtimes_(runtimes), phones_(runtimes.size(), 0) {}

async::Runtime& CaptureHomes::of(std::string_view serial) {
  std::lock_guard lock(mutex_);
  auto [found, added] = chosen_.try_emplace(std::string(serial), 0);
  if (added) {
    found->second =
        static_cast<std::size_t>(std::distance(phones_.begin(), std::ranges::min_element(phones_)));
    ++phones_[found->second];
  }
  return runtimes_.at(found->second);
}

} // namespace kavro::host

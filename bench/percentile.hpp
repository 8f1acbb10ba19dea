#pragma once

// The value below which the given fraction (0 to 1) of the samples lie: the nearest sample at or
// under that rank. 0 for no samples.

#include <algorithm>
#include <cstddef>
#include <vector>

namespace kavro::bench {

inline double percentile(std::vector<double> samples, double fraction) {
  if (samples.empty())
    return 0;
  std::sort(samples.begin(), samples.end());
  const auto at = static_cast<std::size_t>(fraction * static_cast<double>(samples.size() - 1));
  return samples[at];
}

} // namespace kavro::bench

#pragma once

// The percentile of a benchmark's samples, and the manual iteration times of a latency benchmark
// reported as their p50 and p99.

#include <algorithm>
#include <benchmark/benchmark.h>
#include <cstddef>
#include <vector>

namespace kavro::bench {

// The value at `fraction` (0 to 1) of the sorted samples; 0 without samples.
inline double percentile(std::vector<double> values, double fraction) {
  if (values.empty())
    return 0;
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1));
  return values[at];
}

// Sets each iteration's time and, when it goes, the counters p50_us and p99_us.
class LatencyRecord {
public:
  explicit LatencyRecord(benchmark::State& state) : state_(state) {}
  LatencyRecord(const LatencyRecord&) = delete;
  LatencyRecord& operator=(const LatencyRecord&) = delete;
  ~LatencyRecord() {
    state_.counters["p50_us"] = percentile(micros_, 0.50);
    state_.counters["p99_us"] = percentile(micros_, 0.99);
  }

  void add(double seconds) {
    state_.SetIterationTime(seconds);
    micros_.push_back(seconds * 1e6);
  }

private:
  benchmark::State& state_;
  std::vector<double> micros_;
};

} // namespace kavro::bench

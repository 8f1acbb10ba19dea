#pragma once

// The main of every benchmark: the program's heap policy first, as the program's main applies
// it, then Google Benchmark's own run, then the process-wide runtime stopped before the process's
// statics go. A benchmark's shared set-up is leaked on purpose and
// keeps its tasks, sockets and timers on that runtime to the end; left running, the runtime's
// threads would meet them while exit destroys what they refer to.

#include "core/async/runtime_stop.hpp"
#include "core/heap_policy.hpp"

#include <benchmark/benchmark.h>

namespace kavro::bench {

inline int run_benchmarks(int argc, char** argv) {
  apply_heap_policy(argv);
  const async::DefaultRuntimeStop stop_runtime;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

} // namespace kavro::bench

// In place of BENCHMARK_MAIN().
#define KAVRO_BENCHMARK_MAIN()                                                                     \
  int main(int argc, char** argv) {                                                                \
    return kavro::bench::run_benchmarks(argc, argv);                                               \
  }

#pragma once

// The benchmarks' names for what the kernel reports of this process's memory.

#include "tests/support/process_memory.hpp"

namespace kavro::bench {

using kavro::testing::reset_peak_kib;
using kavro::testing::status_kib;

} // namespace kavro::bench

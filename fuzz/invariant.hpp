#pragma once

// What a fuzz target does when a property of its parser does not hold: the run stops there, and
// libFuzzer keeps the input as a crash.

#include <cstdio>
#include <cstdlib>

namespace kavro::fuzz {

[[noreturn]] inline void broken(const char* property) {
  std::fprintf(stderr, "invariant broken: %s\n", property);
  std::abort();
}

} // namespace kavro::fuzz

#define KAVRO_FUZZ_CHECK(condition)                                                                \
  do {                                                                                             \
    if (!(condition))                                                                              \
      ::kavro::fuzz::broken(#condition);                                                           \
  } while (false)

// The main of every test executable: the program's heap policy first, as the program's main
// applies it, then GoogleTest's own run, then the process-wide runtime stopped before the
// process's statics go, so that no task or timer a case left on it runs while exit destroys what
// it refers to.

#include "core/async/runtime_stop.hpp"
#include "core/heap_policy.hpp"

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  kavro::apply_heap_policy(argv);
  const kavro::async::DefaultRuntimeStop stop_runtime;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

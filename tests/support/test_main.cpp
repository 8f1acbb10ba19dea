// The main of every test executable: GoogleTest's own run, then the process-wide runtime
// stopped before the process's statics go, so that no task or timer a case left on it runs
// while exit destroys what it refers to.

#include "core/async/runtime_stop.hpp"

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  const kavro::async::DefaultRuntimeStop stop_runtime;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

#pragma once

// How a test waits for something to happen: until it happens, or until so long has passed that
// only a fault explains it. The limit detects a hang; it never decides a pass. The whole suite on
// a few busy cores may take minutes for what takes a second alone, so the limit is minutes; it
// stays below ctest's TIMEOUT for a case, so that a hang is reported by the test, saying what it
// waited for, rather than by the runner's kill.

#include <chrono>
#include <cstdio>
#include <gtest/gtest.h>
#include <source_location>
#include <string>
#include <string_view>
#include <thread>

namespace kavro::testing {

using namespace std::chrono_literals;

// How long a test waits for anything that should happen; only a fault reaches it.
inline constexpr std::chrono::milliseconds kHang = 3min;

// What a test gives the system's own time limits (a request's, a run's, a readiness wait's)
// where it does not check them: the work they bound is slow on a loaded machine, and a limit that
// fires there fails a sound run. Below kHang, so that in a hang the system's own error, not the
// test's limit, says what hung.
inline constexpr std::chrono::milliseconds kGenerousLimit = 2min;

// "Suite.name" of the running test, or "(no test)" outside one.
inline std::string current_test_name() {
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  return test ? std::string(test->test_suite_name()) + "." + test->name() : "(no test)";
}

// Says on standard error what the running test waited for, where, and for how long, before a
// fixture that cannot go on ends the test program.
inline void report_hang(std::string_view what, std::source_location where,
                        std::chrono::milliseconds waited = kHang) {
  std::fprintf(stderr, "%s:%u: %s: %.*s did not end within %lld s\n", where.file_name(),
               static_cast<unsigned>(where.line()), current_test_name().c_str(),
               static_cast<int>(what.size()), what.data(),
               static_cast<long long>(waited.count() / 1000));
  std::fflush(stderr);
}

// Blocks the test thread until `condition()` holds, looking again after each `pause`; false
// after `limit`. A test asserts the result, so a hang fails where it waited.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = kHang,
                std::chrono::milliseconds pause = 1ms) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > give_up)
      return false;
    std::this_thread::sleep_for(pause);
  }
  return true;
}

} // namespace kavro::testing

#include "core/async/detail/thread_hints.hpp"
#include "core/async/runtime.hpp"
#include "core/async/support.hpp"

#include <chrono>
#include <fstream>
#include <string>

namespace kavro::async {
namespace {

using namespace testing;

// What one of a runtime's threads says of itself.
struct ThreadFacts {
  std::string name;
  std::chrono::nanoseconds slice{};
};

asio::awaitable<ThreadFacts> facts_of_this_thread() {
  ThreadFacts facts;
  std::getline(std::ifstream("/proc/thread-self/comm"), facts.name);
  facts.slice = detail::this_thread_slice();
  co_return facts;
}

ThreadFacts facts_of_a_thread_of(const RuntimeOptions& options) {
  Runtime runtime(options);
  return block_on(runtime, facts_of_this_thread());
}

TEST(RuntimeThreads, carry_their_name_and_only_a_latency_sensitive_one_asks_for_short_slices) {
  const ThreadFacts plain =
      facts_of_a_thread_of({.threads = 1, .blocking_threads = 1, .thread_name = "plain-probe"});
  const ThreadFacts sensitive = facts_of_a_thread_of({.threads = 1,
                                                      .blocking_threads = 1,
                                                      .thread_name = "sensitive-probe",
                                                      .latency_sensitive = true});
  EXPECT_EQ(plain.name, "plain-probe");
  EXPECT_EQ(sensitive.name, "sensitive-probe");
  if (plain.slice == std::chrono::nanoseconds::zero())
    GTEST_SKIP() << "this kernel keeps no slice per thread";
  EXPECT_LT(sensitive.slice, plain.slice);
  EXPECT_LE(sensitive.slice, std::chrono::microseconds(100));
}

} // namespace
} // namespace kavro::async

#include "core/async/detail/thread_hints.hpp"
#include "core/async/runtime.hpp"
#include "tests/core/async/support.hpp"

#include <chrono>
#include <cstdint>
#include <fstream>
#include <sched.h>
#include <string>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace kavro::async {
namespace {

using namespace testing;

// What one of a runtime's threads says of itself.
struct ThreadFacts {
  std::string name;
  std::chrono::nanoseconds slice{};
  int policy = -1;
  int nice = 0;
};

asio::awaitable<ThreadFacts> facts_of_this_thread() {
  ThreadFacts facts;
  std::getline(std::ifstream("/proc/thread-self/comm"), facts.name);
  facts.slice = detail::this_thread_slice();
  facts.policy = sched_getscheduler(0);
  facts.nice = getpriority(PRIO_PROCESS, 0);
  co_return facts;
}

// The facts of a thread of a runtime made with `options` by a thread of its own whose nice value
// is raised by `nicer` (a runtime's threads start with the nice value of the thread that made
// them); the test's own thread keeps its value.
ThreadFacts facts_of_a_thread_of(const RuntimeOptions& options, int nicer = 0) {
  ThreadFacts facts;
  std::thread([&] {
    if (nicer != 0)
      setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)),
                  getpriority(PRIO_PROCESS, 0) + nicer);
    Runtime runtime(options);
    facts = block_on(runtime, facts_of_this_thread());
  }).join();
  return facts;
}

const RuntimeOptions kPlain{.threads = 1, .blocking_threads = 1, .thread_name = "plain-probe"};
const RuntimeOptions kSensitive{.threads = 1,
                                .blocking_threads = 1,
                                .thread_name = "sensitive-probe",
                                .latency_sensitive = true};

// On every kernel: the hint is only a hint. Where the kernel takes no slice from it (before
// Linux 6.12, Debian 12's 6.1 among them) it must change nothing at all, and where it does it
// must change nothing else: the thread keeps the fair policy and the nice value it was given
// (the program and its background work may run niced).
TEST(RuntimeThreads, carry_their_name_and_keep_their_policy_and_niceness) {
  const ThreadFacts plain = facts_of_a_thread_of(kPlain, 3);
  const ThreadFacts sensitive = facts_of_a_thread_of(kSensitive, 3);
  EXPECT_EQ(plain.name, "plain-probe");
  EXPECT_EQ(sensitive.name, "sensitive-probe");
  EXPECT_EQ(plain.policy, SCHED_OTHER);
  EXPECT_EQ(sensitive.policy, SCHED_OTHER);
  EXPECT_EQ(sensitive.nice, plain.nice);
  EXPECT_EQ(plain.nice, std::min(getpriority(PRIO_PROCESS, 0) + 3, 19));
}

// Only where the kernel keeps a slice per thread (Linux 6.12 and later) can the shorter slice be
// seen. A kernel that keeps none ignores the hint, which the case above checks; there this case
// says so instead of passing.
TEST(RuntimeThreads, only_a_latency_sensitive_one_asks_for_the_shortest_slice) {
  const ThreadFacts plain = facts_of_a_thread_of(kPlain);
  const ThreadFacts sensitive = facts_of_a_thread_of(kSensitive);
  if (plain.slice == std::chrono::nanoseconds::zero())
    GTEST_SKIP() << "this kernel keeps no slice per thread (Linux before 6.12): it ignores the "
                    "hint, so the shorter slice cannot be checked here";
  EXPECT_LT(sensitive.slice, plain.slice);
  EXPECT_LE(sensitive.slice, std::chrono::microseconds(100));
}

} // namespace
} // namespace kavro::async

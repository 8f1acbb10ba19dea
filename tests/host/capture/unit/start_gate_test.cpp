// The process-wide admission of video stream starts.
#include "core/async/task.hpp"
#include "host/capture/detail/start_gate.hpp"
#include "host/capture/host_runtime.hpp"
#include "tests/core/async/support.hpp"
#include "tests/host/capture/host_context_fixture.hpp"

#include <vector>

namespace kavro::host {
namespace {

namespace asio = boost::asio;
using async::testing::AsyncTest;

class start_gate : public AsyncTest {
protected:
  std::shared_ptr<CaptureStartGate> gate = std::make_shared<CaptureStartGate>();

  // Takes and releases one admission at a time, so at most one slot is in use and a lowered limit
  // cannot block the helper. The gate and the numbers are passed as parameters because a coroutine
  // keeps its own copies of those, while captures would die with the temporary lambda.
  void starts(int count, bool succeed) {
    run([](std::shared_ptr<CaptureStartGate> gate, int count,
           bool succeed) -> asio::awaitable<void> {
      for (int i = 0; i < count; ++i) {
        auto admission = co_await admit_capture_start(gate);
        if (succeed)
          release_capture_start_gate_after_success(admission);
        else
          release_capture_start_gate_after_failure(admission);
      }
    }(gate, count, succeed));
  }
};

TEST_F(start_gate, starts_with_six_slots) {
  // The five counters are the starts in flight, the limit, the capacity, the penalty and the
  // current run of successes.
  EXPECT_EQ(gate->counters(), (CaptureStartGateCounters{0, 6, 6, 0, 0}));
}

// Each failure adds one to the penalty, and the limit is the capacity less the penalty but at
// least 2. Four failures give 6 - 4 = 2; after seven the penalty is held at 5 and the limit is
// still 2.
TEST_F(start_gate, failures_lower_the_limit_to_two_and_successes_raise_it_again) {
  starts(4, false);
  EXPECT_EQ(gate->counters(), (CaptureStartGateCounters{0, 2, 6, 4, 0}));
  // The penalty stops at capacity - 1.
  starts(3, false);
  EXPECT_EQ(gate->counters().penalty, 5u);
  EXPECT_EQ(gate->counters().limit, 2u);
  // Sixteen successes in a row take one off the penalty. The first sixteen bring it from 5 to 4,
  // which leaves the limit at 2; the next sixteen bring both penalty and limit to 3.
  starts(16, true);
  EXPECT_EQ(gate->counters(), (CaptureStartGateCounters{0, 2, 6, 4, 0}));
  starts(16, true);
  EXPECT_EQ(gate->counters(), (CaptureStartGateCounters{0, 3, 6, 3, 0}));
  // A failure clears the streak.
  starts(15, true);
  // Fifteen successes are one short of a reduction, so this failure moves the penalty from 3 to 4
  // and the success after it is the first of a new run.
  starts(1, false);
  starts(1, true);
  EXPECT_EQ(gate->counters(), (CaptureStartGateCounters{0, 2, 6, 4, 1}));
}

TEST_F(start_gate, a_waiting_start_is_admitted_when_a_slot_is_released) {
  starts(4, false); // limit 2
  run([](std::shared_ptr<CaptureStartGate> gate) -> asio::awaitable<void> {
    auto first = co_await admit_capture_start(gate);
    auto second = co_await admit_capture_start(gate);
    auto third = async::spawn(admit_capture_start(gate));
    // Waits until the third start is queued; checked sooner, it could look unfinished just because
    // its task had not run yet.
    while (gate->waiting_starts() < 1)
      co_await async::testing::yield();
    EXPECT_FALSE(third.is_finished());
    EXPECT_EQ(gate->counters().in_flight, 2u);
    release_capture_start_gate_after_success(first);
    auto admitted = co_await third.join();
    EXPECT_TRUE(admitted && admitted->holds_slot());
    EXPECT_EQ(gate->counters().in_flight, 2u);
    EXPECT_EQ(gate->waiting_starts(), 0u);
  }(gate));
  EXPECT_EQ(gate->counters().in_flight, 0u);
}

TEST_F(start_gate, dropping_an_admission_frees_its_slot_without_a_verdict) {
  // Leaves a penalty of 2 and a run of three successes, so a dropped admission counted as either
  // verdict would show in the comparison at the end.
  starts(2, false);
  starts(3, true);
  const auto before = gate->counters();
  run([](std::shared_ptr<CaptureStartGate> gate) -> asio::awaitable<void> {
    auto held = co_await admit_capture_start(gate);
    EXPECT_EQ(gate->counters().in_flight, 1u);
    // A run cancelled while its start is in flight.
    auto cancelled =
        async::spawn([](std::shared_ptr<CaptureStartGate> gate) -> asio::awaitable<void> {
          auto admission = co_await admit_capture_start(gate);
          co_await async::sleep(std::chrono::hours(1));
        }(gate));
    // The abort must find the task already holding its slot, otherwise it would cancel a start
    // that was never admitted.
    while (gate->counters().in_flight < 2)
      co_await async::testing::yield();
    cancelled.abort();
    (void)co_await cancelled.join();
  }(gate));
  EXPECT_EQ(gate->counters(), before);
}

TEST_F(start_gate, capacity_follows_the_number_of_phones_keeping_the_penalty) {
  // The penalty of 3 carries over: 12 - 3 = 9, and at capacity 2 the floor of 2 applies.
  starts(3, false);
  gate->set_capacity(12);
  EXPECT_EQ(gate->counters(), (CaptureStartGateCounters{0, 9, 12, 3, 0}));
  gate->set_capacity(2);
  EXPECT_EQ(gate->counters().limit, 2u);
}

// The captures are the context's, built with it; each copy runs the tools it was asked with.
TEST(host_runtime, every_copy_shares_the_context_captures_and_runs_its_own_paths) {
  const auto context = testing::test_host_context();
  const auto first = shared_host_runtime(context, "/first/adb", "/first/server");
  const auto second = shared_host_runtime(context, "/second/adb", "/second/server");
  EXPECT_EQ(first.adb.adb_path, "/first/adb");
  EXPECT_EQ(second.adb.adb_path, "/second/adb");
  EXPECT_EQ(second.adb.adb, &context.private_adb());
  EXPECT_EQ(first.scrcpy_server_path, "/first/server");
  EXPECT_EQ(second.scrcpy_server_path, "/second/server");
  const HostCaptures& captures = context.captures();
  for (const HostRuntime* runtime : {&first, &second}) {
    EXPECT_EQ(runtime->video_captures, captures.video);
    EXPECT_EQ(runtime->audio_captures, captures.audio);
    EXPECT_EQ(runtime->capture_start_gate, captures.start_gate);
    EXPECT_EQ(runtime->capture_homes, captures.homes);
  }
}

} // namespace
} // namespace kavro::host

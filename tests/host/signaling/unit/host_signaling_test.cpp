// The service loop with a stand-in connection and time that the test moves.
#include "core/async/manual_time.hpp"
#include "core/async/task.hpp"
#include "host/signaling/host_signaling.hpp"
#include "tests/core/async/support.hpp"
#include "tests/host/capture/host_context_fixture.hpp"

#include <atomic>
#include <boost/asio/post.hpp>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace kavro::host {
namespace {

using namespace std::chrono_literals;
using async::testing::block_on;

constexpr std::string_view kOrigin = "wss://cloud.test/api/v1/ws/host";

// Records when each connection was opened and ends the service at the given attempt.
struct Attempts {
  std::mutex mutex;
  // Offsets from the moment stand_in was called, in order of connection. The service's threads
  // append while the test reads, hence the mutex.
  std::vector<async::Clock::duration> at;
  // Atomic because the host-side start runs on another thread than the test that reads the count.
  std::atomic<int> host_task_starts{0};
};

// last is the zero-based index of the attempt that throws, so last + 1 connections are opened in
// all. random is returned on every draw, which makes the jitter the same for each wait. reads_long
// picks the attempts that stay up for 61 s.
HostSignalingOptions stand_in(Attempts& attempts, const async::ManualTime& time, std::size_t last,
                              std::uint64_t random,
                              std::function<bool(std::size_t)> reads_long = {}) {
  HostSignalingOptions options;
  options.connection.origin = std::string(kOrigin);
  options.random = [random] { return random; };
  options.endpoint_ready = [] { return true; };
  options.start_host_tasks =
      [&attempts](async::Runtime&, const HostRuntime&, const HostServiceSettings&,
                  const EncoderExperimentOptions&) { ++attempts.host_task_starts; };
  const auto start = time.now();
  // This lambda is a coroutine, and its captures live in the closure, not in the coroutine frame.
  // The options that hold it must stay alive while a connection runs.
  options.run_connection =
      [&attempts, &time, start, last,
       reads_long](SignalingInputs,
                   SignalingConnectionOptions connection) -> boost::asio::awaitable<std::string> {
    std::size_t index = 0;
    {
      // The block ends the lock before the first co_await; a mutex held over a suspension could be
      // unlocked on another thread.
      std::lock_guard lock(attempts.mutex);
      attempts.at.push_back(time.now() - start);
      index = attempts.at.size() - 1;
    }
    // An exception is what ends the service, and its join then gives an error. The string returned
    // below merely ends one connection, after which the loop tries again.
    if (index == last)
      throw std::runtime_error("enough attempts");
    if (reads_long && reads_long(index)) {
      // The connection first reports that it is reading and then stays up a second longer than a
      // minute, which counts as a long one.
      connection.on_reading();
      co_await time.sleep_until(time.now() + 61s);
    }
    co_return std::string("signaling connect failed: refused");
  };
  return options;
}

HostServiceSettings settings(std::string url = std::string(kOrigin)) {
  return {std::move(url), "credential", "/nonexistent/adb", "/nonexistent/scrcpy-server", {}};
}

// The service's waits are slept on `time`, its context's.
HostContext on(const async::ManualTime& time) {
  return testing::test_host_context({.time = &time});
}

std::vector<async::Clock::duration>
run_until_last(Attempts& attempts, const async::ManualTime& time, HostSignalingOptions options) {
  async::Runtime runtime;
  auto task = async::spawn(runtime, run_host_signaling(on(time), settings(), std::move(options)));
  auto ended = block_on(runtime, task.join());
  // The service has no normal end here: it stops by the throw of the last attempt, so a successful
  // join would be wrong.
  EXPECT_FALSE(ended);
  std::lock_guard lock(attempts.mutex);
  return attempts.at;
}

TEST(HostSignalingService, waits_double_up_to_a_minute_each_with_jitter) {
  // The third value wraps: 1499 % 500 is 499, so it must give the same times as the second.
  for (std::uint64_t random : {0ull, 499ull, 1000ull + 499ull}) {
    async::ManualTime time(async::ManualTime::Sleeps::jump);
    Attempts attempts;
    auto at = run_until_last(attempts, time, stand_in(attempts, time, 9, random));
    const auto jitter = std::chrono::milliseconds(random % 500);
    // Running sums of the waits 1, 2, 4, 8, 16 and 32 s and then 60 s three times, since doubling
    // 32 gives 64 and is cut to 60.
    const std::vector<std::chrono::seconds> expected = {0s,  1s,  3s,   7s,   15s,
                                                        31s, 63s, 123s, 183s, 243s};
    ASSERT_EQ(at.size(), expected.size());
    // Attempt i comes after i waits and so carries the jitter i times: with 499 ms, attempt 3 is
    // due at 7 s + 1.497 s.
    for (std::size_t i = 0; i < at.size(); ++i)
      EXPECT_EQ(at[i], expected[i] + jitter * static_cast<int>(i)) << i;
    EXPECT_EQ(attempts.host_task_starts.load(), 1);
  }
}

TEST(HostSignalingService, a_long_connection_starts_the_delay_afresh) {
  async::ManualTime time(async::ManualTime::Sleeps::jump);
  Attempts attempts;
  auto at = run_until_last(
      attempts, time, stand_in(attempts, time, 5, 0, [](std::size_t index) { return index == 2; }));
  // Attempt 2 opens at 3 s and lasts 61 s, to 64 s. The next wait is 1 s again, giving 65, then 2
  // s and 4 s. Without the fresh start, attempt 3 would come at 68 s.
  const std::vector<async::Clock::duration> expected = {0s, 1s, 3s, 65s, 67s, 71s};
  EXPECT_EQ(at, expected);
}

TEST(HostSignalingService, refuses_to_start_without_origin_or_endpoint) {
  async::ManualTime time(async::ManualTime::Sleeps::jump);
  Attempts attempts;
  async::Runtime runtime;
  // One slash more makes the url differ from the allowed origin. The service then ends normally,
  // not with an error, and opens nothing.
  auto trailing =
      async::spawn(runtime, run_host_signaling(on(time), settings(std::string(kOrigin) + "/"),
                                               stand_in(attempts, time, 0, 0)));
  EXPECT_TRUE(block_on(runtime, trailing.join()));
  auto no_endpoint = stand_in(attempts, time, 0, 0);
  no_endpoint.endpoint_ready = [] { return false; };
  auto without =
      async::spawn(runtime, run_host_signaling(on(time), settings(), std::move(no_endpoint)));
  EXPECT_TRUE(block_on(runtime, without.join()));
  EXPECT_TRUE(attempts.at.empty());
  EXPECT_EQ(attempts.host_task_starts.load(), 0);
}

TEST(HostSignalingService, an_abort_while_waiting_opens_no_other_connection) {
  async::ManualTime time(async::ManualTime::Sleeps::wait);
  Attempts attempts;
  async::Runtime runtime;
  auto task = async::spawn(
      runtime, run_host_signaling(on(time), settings(), stand_in(attempts, time, 5, 0)));
  // The limit is in real time, so a service that never gets to its wait fails the test instead of
  // hanging it.
  const auto limit = std::chrono::steady_clock::now() + async::testing::kHang;
  while (time.sleeper_count() == 0 && std::chrono::steady_clock::now() < limit)
    std::this_thread::yield();
  // One sleeper means that the first connection has failed and the service is in its 1 s wait,
  // which is where the abort has to hit.
  ASSERT_EQ(time.sleeper_count(), 1u);
  task.abort();
  EXPECT_EQ(block_on(runtime, task.join()).error().message, async::kTaskAborted);
  // Ten seconds is well past the pending wait, so a loop that had survived the abort would be due
  // to connect again.
  time.advance(10s);
  std::lock_guard lock(attempts.mutex);
  EXPECT_EQ(attempts.at.size(), 1u);
}

// The host-side start reads and rewrites the encoder experiment's file: it runs on the blocking
// pool, so a disk that does not answer holds no runtime thread, and the first connection still
// waits for it.
TEST(HostSignalingService, the_host_side_start_holds_no_runtime_thread_and_precedes_a_connection) {
  async::ManualTime time(async::ManualTime::Sleeps::jump);
  Attempts attempts;
  HostSignalingOptions options = stand_in(attempts, time, 0, 0);
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> starting{false};
  options.start_host_tasks = [&](async::Runtime&, const HostRuntime&, const HostServiceSettings&,
                                 const EncoderExperimentOptions&) {
    starting = true;
    released.wait();
    ++attempts.host_task_starts;
  };
  // With a single runtime thread, a start that blocked it would leave nothing to run the probe
  // posted below.
  async::Runtime runtime{async::RuntimeOptions{.threads = 1, .blocking_threads = 1}};
  auto task = async::spawn(runtime, run_host_signaling(on(time), settings(), std::move(options)));
  // The probe means something only once the start is truly blocked, so the test waits for the flag
  // first.
  ASSERT_TRUE(async::testing::eventually([&] { return starting.load(); }));
  std::promise<void> probed;
  boost::asio::post(runtime.executor(), [&probed] { probed.set_value(); });
  const bool answered =
      probed.get_future().wait_for(async::testing::kHang) == std::future_status::ready;
  {
    std::lock_guard lock(attempts.mutex);
    EXPECT_TRUE(attempts.at.empty()) << "a connection opened before the host-side start ended";
  }
  // Release comes before the checks that follow and before the join, since the service can't end
  // while its start is still waiting.
  release.set_value();
  EXPECT_TRUE(answered) << "the runtime's thread waited for the host-side start";
  // Index 0 is the last attempt, so the first connection throws and the join gives an error.
  EXPECT_FALSE(block_on(runtime, task.join()));
  std::lock_guard lock(attempts.mutex);
  EXPECT_EQ(attempts.at.size(), 1u);
  EXPECT_EQ(attempts.host_task_starts.load(), 1);
}

TEST(HostSignalingService, saturates_instead_of_overflowing) {
  // Adding jitter to the largest nanosecond count would overflow a signed value, which is
  // undefined in C++; the sum stays at the maximum.
  EXPECT_EQ(backoff_wait(std::chrono::nanoseconds::max(), 499, 500),
            std::chrono::nanoseconds::max());
  EXPECT_EQ(next_backoff(std::chrono::nanoseconds::max(), 60s), 60s);
  EXPECT_EQ(next_backoff(32s, 60s), 60s);
}

} // namespace
} // namespace kavro::host

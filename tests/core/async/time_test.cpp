#include "core/async/mpsc.hpp"
#include "core/async/support.hpp"
#include "core/async/task.hpp"
#include "core/async/time.hpp"

#include <random>
#include <stdexcept>
#include <vector>

namespace kavro::async {
namespace {

using namespace testing;

asio::awaitable<int> seven() {
  co_await yield();
  co_return 7;
}

asio::awaitable<int> never_ends() {
  co_await sleep(kHang * 2);
  co_return 0;
}

TEST_F(AsyncTest, timeout_gives_the_result_of_work_that_ends_in_time) {
  EXPECT_EQ(run(timeout(kHang, seven())), 7);
}

TEST_F(AsyncTest, timeout_stops_work_that_overruns) {
  const auto started = Clock::now();
  EXPECT_EQ(run(timeout(5ms, never_ends())), std::unexpected(TimedOut{}));
  EXPECT_LT(Clock::now() - started, kHang);
}

asio::awaitable<void> fails() {
  co_await yield();
  throw std::runtime_error("broken");
}

TEST_F(AsyncTest, timeout_passes_on_what_the_work_throws) {
  EXPECT_THROW(run(timeout(kHang, fails())), std::runtime_error);
}

asio::awaitable<std::vector<int>> receive_with_deadlines(mpsc::Receiver<int>& receiver) {
  std::minstd_rand random(2);
  std::vector<int> received;
  for (;;) {
    auto outcome = co_await timeout(std::chrono::microseconds(random() % 200), receiver.recv());
    if (!outcome)
      continue; // the deadline won this round
    if (!*outcome)
      co_return received;
    received.push_back(**outcome);
  }
}

TEST_F(AsyncTest, receive_racing_its_deadline_loses_no_value) {
  constexpr int kCount = 2000;
  auto [sender, receiver] = mpsc::unbounded_channel<int>();
  spawn(runtime, send_slowly(std::move(sender), kCount, 1));
  const auto received = run(receive_with_deadlines(receiver));
  ASSERT_EQ(received.size(), static_cast<std::size_t>(kCount));
  for (int value = 0; value < kCount; ++value)
    ASSERT_EQ(received[value], value);
}

} // namespace
} // namespace kavro::async

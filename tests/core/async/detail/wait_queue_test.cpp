#include "core/async/broadcast.hpp"
#include "core/async/detail/wait_queue.hpp"
#include "tests/core/async/support.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace kavro::async::detail {
namespace {

namespace asio = boost::asio;
using async::testing::kHang;

// A waker run as one of the handlers of an io_context that the test runs by hand. While the
// waker's handler still runs, a second thread polls the context: what it runs is what the wake
// handed to any idle thread. Then the test's thread runs the rest.
struct Waker {
  std::thread::id thread;
  bool running = false;

  // Whether a resumption running now saw the waker still running, and on another thread.
  bool is_early() const { return running; }
  bool is_elsewhere() const { return std::this_thread::get_id() != thread; }

  void run(asio::io_context& context, const std::function<void()>& wake) {
    asio::post(context, [&] {
      thread = std::this_thread::get_id();
      running = true;
      wake();
      std::thread idle([&] { context.poll(); });
      idle.join();
      running = false;
    });
    context.run_one();
    context.restart();
    context.poll();
  }
};

struct WakeCase {
  std::string name;
  // Wakes the waiter, whose readiness is `ready`, from inside the waker's handler.
  std::function<void(WaitQueue& queue, bool& ready)> wake;
  // Whether the waiter's resumption may run on another thread before the waker's handler ends.
  bool handed_to_idle_threads;
};

void PrintTo(const WakeCase& wake, std::ostream* out) {
  *out << wake.name;
}

class WakeHints : public ::testing::TestWithParam<WakeCase> {};

TEST_P(WakeHints, resume_the_waiter_where_the_hint_says) {
  asio::io_context context;
  std::mutex mutex;
  WaitQueue queue(mutex);
  bool ready = false;
  Waker waker;
  std::optional<bool> early;
  std::optional<bool> elsewhere;
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        co_await wait_until(queue, [&] { return ready; });
        early = waker.is_early();
        elsewhere = waker.is_elsewhere();
      },
      asio::detached);
  context.poll();
  ASSERT_FALSE(early) << "the waiter did not suspend";

  waker.run(context, [&] { GetParam().wake(queue, ready); });

  ASSERT_TRUE(early) << "the wake was lost";
  EXPECT_EQ(*early, GetParam().handed_to_idle_threads);
  EXPECT_EQ(*elsewhere, GetParam().handed_to_idle_threads);
}

void wake_with(WakeHint hint, WaitQueue& queue, bool& ready) {
  Wakeups wakeups(hint);
  std::lock_guard lock(queue.mutex());
  ready = true;
  queue.wake_all(0, wakeups);
}

INSTANTIATE_TEST_SUITE_P(
    Waking, WakeHints,
    ::testing::Values(WakeCase{"posted_wakes_reach_an_idle_thread",
                               [](WaitQueue& queue, bool& ready) {
                                 wake_with(WakeHint::parallel, queue, ready);
                               },
                               true},
                      WakeCase{"deferred_wakes_wait_for_the_waker_and_take_its_thread",
                               [](WaitQueue& queue, bool& ready) {
                                 wake_with(WakeHint::after_waker, queue, ready);
                               },
                               false}),
    [](const auto& info) { return info.param.name; });

// A deferred wake from a thread that does not run the waiter's context is an ordinary post: it
// is not kept on the waker's thread, where nothing would ever run it.
TEST(WakeHintsOffTheContext, a_deferred_wake_from_a_foreign_thread_still_resumes_the_waiter) {
  asio::io_context context;
  std::mutex mutex;
  WaitQueue queue(mutex);
  bool ready = false;
  bool resumed = false;
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        co_await wait_until(queue, [&] { return ready; });
        resumed = true;
      },
      asio::detached);
  context.poll();
  ASSERT_FALSE(resumed);
  std::thread foreign([&] { wake_with(WakeHint::after_waker, queue, ready); });
  foreign.join();
  context.restart();
  EXPECT_EQ(context.run_for(kHang), 1U);
  EXPECT_TRUE(resumed);
}

// The broadcast's receivers are the continuation of the sender: every one of them resumes once
// the sending handler returns, in its thread, and each sees the value.
TEST(BroadcastWakes, receivers_resume_on_the_sender_thread_after_its_handler) {
  constexpr int kReceivers = 3;
  asio::io_context context;
  auto [sender, first] = broadcast::channel<int>(4);
  std::vector<broadcast::Receiver<int>> receivers;
  receivers.push_back(std::move(first));
  for (int i = 1; i < kReceivers; ++i)
    receivers.push_back(sender.subscribe());
  Waker waker;
  int resumed = 0;
  int resumed_early = 0;
  int resumed_elsewhere = 0;
  for (auto& receiver : receivers) {
    asio::co_spawn(
        context,
        [&, &receiver = receiver]() -> asio::awaitable<void> {
          auto value = co_await receiver.recv();
          EXPECT_EQ(value, 7);
          ++resumed;
          resumed_early += waker.is_early() ? 1 : 0;
          resumed_elsewhere += waker.is_elsewhere() ? 1 : 0;
        },
        asio::detached);
  }
  context.poll();
  ASSERT_EQ(resumed, 0);

  waker.run(context, [&] { EXPECT_EQ(sender.send(7), static_cast<std::size_t>(kReceivers)); });

  EXPECT_EQ(resumed, kReceivers);
  EXPECT_EQ(resumed_early, 0);
  EXPECT_EQ(resumed_elsewhere, 0);
}

} // namespace
} // namespace kavro::async::detail

// The handover watcher in time that the test moves.
#include "core/async/manual_time.hpp"
#include "core/async/task.hpp"
#include "host/signaling/detail/peer_handover.hpp"
#include "tests/core/async/support.hpp"

#include <gtest/gtest.h>

namespace kavro::host {
namespace {

using namespace std::chrono_literals;
using async::testing::eventually;

// A task running this coroutine plays the previous session: it lasts until the channel wakes it or
// it is aborted. The fixture starts it together with the real watcher, which waits for the new
// session's first sample on manual time. Each test then moves the clock, sends or drops the
// sample, and looks at whether the previous task still runs.
boost::asio::awaitable<void> stay_up(async::oneshot::Receiver<bool> until) {
  static_cast<void>(co_await until.recv());
}

class Handover : public async::testing::AsyncTest {
protected:
  Handover() {
    auto [stop, stopped] = async::oneshot::channel<bool>();
    keep_previous_ = std::move(stop);
    previous_ = async::spawn(runtime, stay_up(std::move(stopped)));
    auto [fire, seen] = first_sample_signal();
    first_sample_ = std::move(fire);
    watcher_ =
        async::spawn(runtime, watch_peer_handover(std::move(seen), previous_, {.time = &time_}));
    started_at_ = time_.now();
  }
  // Time may move only once the watcher sleeps; an earlier advance would shift the deadline it
  // computes.
  bool watcher_waits() {
    return eventually([&] { return time_.sleeper_count() == 1; });
  }

  async::ManualTime time_{async::ManualTime::Sleeps::wait};
  async::Clock::time_point started_at_;
  async::oneshot::Sender<bool> keep_previous_;
  async::Task<void> previous_;
  FirstSampleSender first_sample_;
  async::Task<void> watcher_;
};

TEST_F(Handover, first_sample_stops_the_previous_session_after_the_overlap) {
  ASSERT_TRUE(watcher_waits());
  EXPECT_EQ(time_.deadlines(), (std::vector{started_at_ + 15s}));
  time_.advance(2s);
  ASSERT_TRUE(first_sample_.send(true));
  // The sample came at 2 s, so the overlap ends at 2.25 s.
  ASSERT_TRUE(eventually([&] {
    const auto deadlines = time_.deadlines();
    return !deadlines.empty() && deadlines.back() == started_at_ + 2s + 250ms;
  }));
  EXPECT_FALSE(previous_.is_finished());
  time_.advance(250ms);
  EXPECT_TRUE(run(watcher_.join()));
  EXPECT_EQ(run(previous_.join()).error().message, async::kTaskAborted);
}

TEST_F(Handover, a_new_session_that_ends_before_its_first_sample_retires_nothing) {
  ASSERT_TRUE(watcher_waits());
  // Assigning an empty sender destroys the real one, as an ended session would.
  first_sample_ = FirstSampleSender();
  EXPECT_TRUE(run(watcher_.join()));
  EXPECT_FALSE(previous_.is_finished());
}

TEST_F(Handover, the_limit_passes_without_a_sample) {
  ASSERT_TRUE(watcher_waits());
  time_.advance(15s);
  EXPECT_TRUE(run(watcher_.join()));
  // The watcher has ended and its receiver is gone, so the send fails.
  EXPECT_FALSE(first_sample_.send(true));
  time_.advance(20s);
  EXPECT_FALSE(previous_.is_finished());
  // A normal end shows that the previous session wasn't aborted.
  keep_previous_.send(true);
  EXPECT_TRUE(run(previous_.join()));
}

} // namespace
} // namespace kavro::host

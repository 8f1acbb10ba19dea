// The shared captures of a phone: one per phone whatever the number of consumers, their restarts
// and their end.
#include "core/async/manual_time.hpp"
#include "host/capture/capture_registry.hpp"
#include "tests/host/capture/simulator/capture_fixture.hpp"
#include "tests/support/waiting.hpp"

#include <algorithm>
#include <atomic>
#include <memory>

namespace kavro::host::testing {
namespace {

namespace asio = boost::asio;

// The next unit, skipping lag reports; nothing once the capture has ended.
asio::awaitable<std::optional<EncodedAccessUnit>> next_unit(VideoReceiver& receiver) {
  for (;;) {
    auto unit = co_await receiver.recv();
    if (unit)
      co_return std::move(*unit);
    if (unit.error().kind() == async::broadcast::RecvError::Kind::closed)
      co_return std::nullopt;
  }
}

class capture_registry : public CaptureSimulator {
public:
  std::size_t entries() {
    return run([](HostRuntime runtime) -> asio::awaitable<std::size_t> {
      auto guard = co_await runtime.video_captures->lock.lock();
      co_return runtime.video_captures->entries.size();
    }(runtime()));
  }
  std::size_t video_launches() {
    std::size_t count = 0;
    for (const auto& launch : server->record().launches) {
      if (launch.options.count("raw_stream"))
        ++count;
    }
    return count;
  }
  // Lets the phone send the unit after the next once the capture has published `read` units (a
  // unit is complete when the next one begins): late reads of a busy machine never pile up into
  // a backlog, which the capture would drop up to the next keyframe.
  void let_through(std::uint64_t read) {
    server->configure([read](phonesim::scrcpy::ServerConfig& config) {
      config.live.hold_from = static_cast<std::size_t>(read + 2);
    });
  }
};

TEST_F(capture_registry, one_capture_serves_every_subscriber) {
  live_video(50, 1000);
  let_through(0);
  run([](capture_registry& test) -> asio::awaitable<void> {
    auto first = co_await subscribe_video_capture(test.runtime(), test.serial);
    auto second = co_await subscribe_video_capture(test.runtime(), test.serial, true);
    // The first subscriber sees the capture from its first unit on.
    auto unit = co_await next_unit(first);
    EXPECT_TRUE(unit && unit->frame_sequence == 1 && unit->is_keyframe);
    std::uint64_t last = 1;
    while (last < 45) {
      test.let_through(last);
      auto more = co_await next_unit(first);
      if (!more)
        break;
      last = more->frame_sequence;
    }
    EXPECT_EQ(last, 45u);
    // 45 units after the only keyframe: the newest 40, no longer led by the keyframe.
    auto snapshot = co_await snapshot_video_bootstrap(test.runtime(), test.serial);
    EXPECT_EQ(snapshot.size(), 40u);
    EXPECT_FALSE(snapshot.empty() || snapshot.front().is_keyframe);
    auto keyframe = co_await cached_video_keyframe(test.runtime(), test.serial);
    EXPECT_TRUE(keyframe && keyframe->frame_sequence == 1);
    // The second subscriber got only what came after it subscribed, the same shared bytes.
    auto later = co_await next_unit(second);
    EXPECT_TRUE(later && later->frame_sequence > 1);
  }(*this));
  // The capture sees that nobody listens at its next unit.
  server->configure([](phonesim::scrcpy::ServerConfig& config) { config.live.hold_from.reset(); });
  EXPECT_EQ(video_launches(), 1u);
  // Nobody listens any more: the capture ends and removes its entry.
  EXPECT_TRUE(async::testing::eventually([&] { return entries() == 0; }));
  EXPECT_TRUE(forwards_become_empty());
}

TEST_F(capture_registry, copies_of_a_phone_without_capture_are_empty) {
  run([](capture_registry& test) -> asio::awaitable<void> {
    EXPECT_TRUE((co_await snapshot_video_bootstrap(test.runtime(), "nobody")).empty());
    EXPECT_FALSE(co_await cached_video_keyframe(test.runtime(), "nobody"));
  }(*this));
}

TEST_F(capture_registry, failed_runs_back_off_up_to_eight_seconds) {
  async::ManualTime time(async::ManualTime::Sleeps::jump);
  parts.time = &time;
  settings.restart_backoff = 500ms;
  settings.ready_timeout = 500ms;
  server->configure([](auto& config) { config.exit_at_once = true; });
  ::testing::internal::CaptureStderr();
  auto receiver = run(subscribe_video_capture(runtime(), serial));
  // Each failed run takes a start on the phone; wait for them one by one.
  for (std::size_t waits = 1; waits <= 6; ++waits)
    ASSERT_TRUE(async::testing::eventually([&] { return time.deadlines().size() >= waits; }));
  receiver = {};
  const auto stderr_text = ::testing::internal::GetCapturedStderr();
  const auto deadlines = time.deadlines();
  ASSERT_GE(deadlines.size(), 6u);
  std::vector<std::chrono::milliseconds> waits;
  auto previous = deadlines[0] - 1000ms;
  for (std::size_t i = 0; i < 6; ++i) {
    waits.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(deadlines[i] - previous));
    previous = deadlines[i];
  }
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{1000ms, 2000ms, 4000ms, 8000ms, 8000ms,
                                                           8000ms}));
  const auto error = events.last("VIDEO_CAPTURE_ERROR");
  EXPECT_EQ(error["deviceId"], serial);
  EXPECT_EQ(error["deviceIdKind"], "adbSerial");
  EXPECT_NE(stderr_text.find("scrcpy capture for " + serial + " will retry: "), std::string::npos);
  EXPECT_TRUE(async::testing::eventually([&] { return entries() == 0; }));
}

TEST_F(capture_registry, a_phone_that_is_gone_ends_its_capture) {
  server->configure([](auto& config) { config.exit_at_once = true; });
  // The wait never comes: the probe ends the task first.
  settings.restart_backoff = kavro::testing::kHang;
  run([](capture_registry& test) -> asio::awaitable<void> {
    auto receiver = co_await subscribe_video_capture(test.runtime(), test.serial);
    // The phone leaves while its first run fails.
    test.phone.reset();
    auto unit = co_await next_unit(receiver);
    EXPECT_FALSE(unit);
  }(*this));
  EXPECT_EQ(entries(), 0u);
  EXPECT_NE(events.last("VIDEO_CAPTURE_ERROR"), nullptr);
}

TEST_F(capture_registry, stopping_ends_the_capture_and_a_new_subscription_starts_another) {
  live_video(50, 10);
  run([](capture_registry& test) -> asio::awaitable<void> {
    auto old_receiver = co_await subscribe_video_capture(test.runtime(), test.serial);
    EXPECT_TRUE(co_await next_unit(old_receiver));
    test.adaptation->set_directive(test.serial, directive::Rediscover{});
    co_await stop_device_captures(test.runtime(), test.serial);
    // The adaptation state is forgotten with the captures.
    EXPECT_EQ(test.adaptation->state(test.serial).value(), std::nullopt);
    while (co_await next_unit(old_receiver)) {
    }
    auto fresh = co_await subscribe_video_capture(test.runtime(), test.serial);
    auto unit = co_await next_unit(fresh);
    EXPECT_TRUE(unit && unit->frame_sequence == 1);
  }(*this));
  EXPECT_EQ(video_launches(), 2u);
  run(stop_device_captures(runtime(), serial));
  EXPECT_EQ(entries(), 0u);
  EXPECT_TRUE(forwards_become_empty());
}

// Phones come and go: one whose captures are stopped and started again, each time with a viewer
// on its capture's thread, and a wireless phone that came back under a new "ip:port" each time,
// so that the capture of its old serial fails and ends. Each capture and viewer gives its place on
// the capture threads back as it ends: no thread goes on counting a phone that is gone.
TEST_F(capture_registry, captures_and_viewers_that_end_give_their_thread_back) {
  live_video(50, 10);
  for (int round = 0; round < 3; ++round) {
    auto watcher = run(subscribe_video_capture(runtime(), serial));
    auto joined = std::make_shared<std::atomic<bool>>(false);
    async::AbortOnDrop<void> viewer = spawn_at_capture_home(
        runtime(), serial,
        [](HostRuntime runtime, std::string serial,
           std::shared_ptr<std::atomic<bool>> joined) -> asio::awaitable<void> {
          auto units = co_await subscribe_video_capture(runtime, serial);
          *joined = true;
          co_await keep_capture_warm(std::move(units));
        }(runtime(), serial, joined));
    ASSERT_TRUE(run(next_unit(watcher)));
    ASSERT_TRUE(async::testing::eventually([&] { return joined->load(); }));
    run(stop_device_captures(runtime(), serial));
    while (run(next_unit(watcher))) {
    }
  }
  for (int reconnect = 0; reconnect < 8; ++reconnect) {
    const std::string gone = "192.168.1.20:" + std::to_string(40000 + reconnect);
    auto receiver = run(subscribe_video_capture(runtime(), gone));
    EXPECT_FALSE(run(next_unit(receiver))) << gone;
  }
  const auto all_zero = [&] {
    const auto counts = runtime().capture_homes->phone_counts();
    return std::all_of(counts.begin(), counts.end(), [](std::size_t n) { return n == 0; });
  };
  EXPECT_TRUE(async::testing::eventually(all_zero));
  EXPECT_EQ(entries(), 0u);
}

TEST_F(capture_registry, probes_the_device_state) {
  EXPECT_TRUE(run(query_adb_device_state(adb(), serial, 20ms)));
  EXPECT_FALSE(run(query_adb_device_state(adb(), "emulator-9998", 20ms)));
  EXPECT_FALSE(run(query_adb_device_state(adb_at("/no/such/adb"), serial, 20ms)));
}

} // namespace
} // namespace kavro::host::testing

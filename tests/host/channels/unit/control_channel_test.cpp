// The control channel's consumer and execution task on a queue of the test's own: which
// forwarder a refresh reaches, how many refreshes a flood leaves waiting, the stale-control
// guard's edge on time that moves only when told, and the end of the events still waiting when
// the consumer ends.
#include "core/async/manual_time.hpp"
#include "host/channels/control_channel.hpp"
#include "mirror/control_execution.hpp"
#include "tests/core/async/support.hpp"
#include "tests/host/capture/host_context_fixture.hpp"
#include "webrtc/shard_peer.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace kavro::host {
namespace {

using namespace std::chrono_literals;
using async::testing::block_on;

class ControlChannelEvents {
public:
  shell::HostEventLog log() {
    return [this](std::string_view name, const json::Value& details) {
      std::lock_guard lock(mutex_);
      if (name == kControlLatency)
        latency_.push_back(details);
    };
  }
  std::vector<json::Value> latency() {
    std::lock_guard lock(mutex_);
    return latency_;
  }

private:
  std::mutex mutex_;
  std::vector<json::Value> latency_;
};

// A shard whose control channel already holds `envelopes`, and the channel's sending side.
struct QueuedShard {
  async::mpsc::Sender<webrtc::ReceivedControlMessage> queue;
  std::shared_ptr<webrtc::ShardPeer> peer;
};

QueuedShard shard_holding(const std::vector<std::string>& envelopes) {
  auto [queue, received] =
      async::mpsc::channel<webrtc::ReceivedControlMessage>(webrtc::kShardControlQueueCapacity);
  auto peer = std::make_shared<webrtc::ShardPeer>();
  peer->control_messages.receiver = std::move(received);
  for (const auto& text : envelopes) {
    EXPECT_TRUE(queue.try_send({std::chrono::steady_clock::now(), {text.begin(), text.end()}}));
  }
  return {std::move(queue), std::move(peer)};
}

std::size_t waiting_refreshes(RefreshReceiver& receiver) {
  std::size_t count = 0;
  while (receiver.try_recv())
    ++count;
  return count;
}

TEST(ControlChannelRefresh, reaches_only_its_phone_s_forwarder_and_a_flood_stays_bounded) {
  struct Case {
    std::string name;
    std::vector<std::string> envelopes;
    std::size_t to_a;
    std::size_t to_b;
  };
  const std::string refresh_a =
      R"({"device_id":"a","sequence":7,"request_video_refresh":true,"event":{"type":"wake"}})";
  const std::vector<Case> cases{
      {"one for a controllable phone", {refresh_a}, 1, 0},
      {"one for a phone only watched", {R"(["b",1,null,null,null,true])"}, 0, 1},
      {"one for a phone outside the shard", {R"(["z",1,null,null,null,true])"}, 0, 0},
      {"a flood for one phone", std::vector<std::string>(200, refresh_a), kRefreshCapacity, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [queue, peer] = shard_holding(c.envelopes);
    queue = {};
    auto [to_a, forwarder_a] = refresh_channel();
    auto [to_b, forwarder_b] = refresh_channel();
    ControllableDevices controllable{{"a", ControlTarget{"emulator-5554"}}};
    ControlChannelEvents events;
    ControlChannelOptions options;
    std::size_t activity = 0;
    options.observe_activity = [&](std::string_view) { ++activity; };

    // The consumer ends once the closed queue is drained: no refresh made it wait.
    block_on(async::default_runtime(),
             consume_shard_control(testing::test_host_context({.events = events.log()}),
                                   "/nowhere/adb", "/nowhere/server", peer,
                                   {{"a", std::move(to_a)}, {"b", std::move(to_b)}},
                                   std::move(controllable), std::move(options)));
    EXPECT_EQ(waiting_refreshes(forwarder_a), c.to_a);
    EXPECT_EQ(waiting_refreshes(forwarder_b), c.to_b);
    EXPECT_TRUE(events.latency().empty());
    EXPECT_EQ(activity, 0u);
  }
}

TEST(ControlChannelStaleGuard,
     exactly_500_ms_of_waiting_for_the_phone_still_executes_and_a_nanosecond_more_not) {
  struct Case {
    async::Clock::duration wait;
    bool stale;
  };
  const std::vector<Case> cases{{500ms, false}, {500ms + 1ns, true}, {2s, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.wait.count()) + " ns");
    async::ManualTime time{async::ManualTime::Sleeps::wait};
    mirror::PersistentControlSessionMap sessions(async::default_runtime());
    ControlChannelEvents events;
    ControlChannelOptions options;
    options.rule.persistent_log = [](std::string_view, const json::Value&) {};
    options.rule.fallback_log = [](std::string_view, const json::Value&) {};
    // No adb there: an executed event fails at once, without a reason of its own.
    ControlJob job{"/nowhere/adb",
                   "/nowhere/server",
                   time.now(),
                   adb::InputEvent{adb::InputEvent::Tap{10, 20}},
                   "a",
                   "emulator-5554",
                   3};
    // The event's turn comes this long after it was queued.
    time.advance(c.wait);
    block_on(async::default_runtime(),
             execute_shard_control(
                 testing::test_host_context(
                     {.events = events.log(), .time = &time, .control_sessions = &sessions}),
                 job, options));

    const auto latency = events.latency();
    ASSERT_EQ(latency.size(), 2u);
    EXPECT_EQ(latency[0]["phase"], "LOCK_ACQUIRED");
    EXPECT_EQ(latency[0]["executionQueueWaitMs"],
              std::chrono::duration_cast<std::chrono::milliseconds>(c.wait).count());
    json::Value end{{"ack", "unavailable"},   {"deviceId", "a"},        {"eventId", 3},
                    {"executeDurationMs", 0}, {"phase", "EXECUTE_END"}, {"success", false}};
    if (c.stale)
      end["reason"] = kStaleControlGuard;
    EXPECT_EQ(latency[1], end);
  }
}

// Events still waiting for their phone when the consumer ends, however it ends, each log an
// EXECUTE_END of their own; the one already under way finishes and logs its own.
TEST(ControlChannelEnd, every_event_still_waiting_for_its_phone_logs_its_own_end) {
  struct Case {
    std::string name;
    bool stopped_by_session;
  };
  const std::vector<Case> cases{{"the control queue closes", false},
                                {"the session stops the consumer", true}};
  constexpr std::int64_t kEvents = 6;
  auto& runtime = async::default_runtime();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> taps;
    for (std::int64_t sequence = 1; sequence <= kEvents; ++sequence) {
      taps.push_back(R"(["a",)" + std::to_string(sequence) +
                     R"(,null,null,{"type":"tap","payload":{"x":1,"y":2}}])");
    }
    auto [queue, peer] = shard_holding(taps);
    // The phone's session is busy elsewhere: the first event waits in its execution, the others
    // in the phone's lane.
    mirror::PersistentControlSessionMap sessions(async::default_runtime());
    const auto slot = block_on(runtime, sessions.slot("emulator-5554"));
    auto busy = block_on(runtime, slot->lock.lock());
    ControlChannelEvents events;
    ControlChannelOptions options;
    options.rule.persistent_log = [](std::string_view, const json::Value&) {};
    options.rule.fallback_log = [](std::string_view, const json::Value&) {};
    auto consumer = async::spawn(
        runtime,
        consume_shard_control(
            testing::test_host_context({.events = events.log(), .control_sessions = &sessions}),
            "/nowhere/adb", "/nowhere/server", peer, {}, {{"a", ControlTarget{"emulator-5554"}}},
            std::move(options)));
    auto phases = [&](std::string_view phase) {
      std::vector<json::Value> found;
      for (const auto& details : events.latency()) {
        if (details["phase"] == phase)
          found.push_back(details);
      }
      return found;
    };
    ASSERT_TRUE(async::testing::eventually(
        [&] { return phases("QUEUE_ENTER").size() == kEvents && slot->lock.waiter_count() == 1; }));
    if (c.stopped_by_session)
      consumer.abort();
    else
      queue = {};
    (void)block_on(runtime, consumer.join());
    busy.unlock();
    // The first event, under way when the consumer ended, finishes on its own.
    ASSERT_TRUE(async::testing::eventually([&] {
      const auto ends = phases("EXECUTE_END");
      return std::any_of(ends.begin(), ends.end(),
                         [](const auto& end) { return end["eventId"] == 1; });
    }));
    const auto ends = phases("EXECUTE_END");
    ASSERT_EQ(ends.size(), static_cast<std::size_t>(kEvents));
    // The waiting ones ended with the consumer, in their order, before the first got its phone.
    for (std::int64_t sequence = 2; sequence <= kEvents; ++sequence) {
      const auto& end = ends[static_cast<std::size_t>(sequence - 2)];
      EXPECT_EQ(end["eventId"], sequence);
      EXPECT_EQ(end["reason"], kSessionEndedControl);
      EXPECT_EQ(end["success"], false);
      EXPECT_EQ(end["executeDurationMs"], 0);
    }
    EXPECT_EQ(ends.back()["eventId"], 1);
    EXPECT_FALSE(ends.back().contains("reason"));
  }
}

} // namespace
} // namespace kavro::host

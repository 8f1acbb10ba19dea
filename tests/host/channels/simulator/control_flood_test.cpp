// A viewer's flood of 100,000 control envelopes (the viewer program, over a real shard peer, as
// fast as the host reads them) against the real adb server and a simulated phone that holds each
// touch for 50 ms: the phone's events wait in a bounded lane, every envelope is taken off the
// channel and the last one comes to its end; once the session has ended, nothing of it reaches
// the phone.
#include "core/async/task.hpp"
#include "host/channels/control_rule.hpp"
#include "tests/host/capture/host_context_fixture.hpp"
#include "tests/host/channels/flood/control_flood.hpp"
#include "tests/mirror/simulator/mirror_fixture.hpp"
#include "tests/support/temp_folder.hpp"
#include "tests/support/waiting.hpp"
#include "webrtc/connection.hpp"

#include <gtest/gtest.h>
#include <optional>

namespace kavro::host {
namespace {

using namespace std::chrono_literals;
using kavro::testing::eventually;
using testing::ControlFlood;
using testing::FloodRecord;

constexpr std::size_t kEnvelopes = 100'000;

class ControlFloodTest : public mirror::testing::MirrorSimulator {
protected:
  void SetUp() override {
    MirrorSimulator::SetUp();
    if (IsSkipped() || HasFatalFailure())
      return;
    for (const char* touch : {"input tap", "input swipe"})
      phone->set_shell_fault(touch, phonesim::Fault{.delay = 50ms});
  }
  void TearDown() override {
    consumer = {};
    if (flood && flood->peer)
      (void)run(webrtc::close_shard_peer(*flood->peer));
    flood.reset();
    MirrorSimulator::TearDown();
  }

  // The viewer connected and flooding, the host's consumer reading it.
  void start() {
    flood.emplace(kEnvelopes, temp.path());
    ASSERT_EQ(flood->error, "");
    ASSERT_EQ(run(flood->connect()), "");
    flood->pace_by(record);
    consumer = async::spawn(testing::consume_flood(adb_path(), serial, flood->peer, record.log()));
  }

  std::size_t taps() const {
    std::size_t count = 0;
    for (const auto& input : phone->record().inputs)
      count += input.verb == "tap" ? 1 : 0;
    return count;
  }

  kavro::testing::TempFolder temp;
  FloodRecord record;
  std::optional<ControlFlood> flood;
  async::AbortOnDrop<void> consumer;
};

TEST_F(ControlFloodTest, waits_in_a_bounded_lane_and_takes_every_envelope_to_its_end) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(flood->wait_sent());
  ASSERT_TRUE(eventually([&] { return record.figures().last_ended == std::int64_t{kEnvelopes}; }));
  const auto figures = record.figures();
  EXPECT_EQ(figures.received, kEnvelopes);
  EXPECT_EQ(figures.entered, kEnvelopes);
  EXPECT_EQ(figures.ended(), kEnvelopes);
  // The lane's events, the one being carried out and the one being pushed.
  EXPECT_LE(figures.most_pending, kControlLaneBound + 2);
  EXPECT_GT(figures.superseded, 0u);
  EXPECT_GT(figures.executed, 0u);
  EXPECT_EQ(taps(), figures.executed);
}

TEST_F(ControlFloodTest, after_the_session_s_end_nothing_of_it_reaches_the_phone) {
  ASSERT_NO_FATAL_FAILURE(start());
  // Mid-flood: the lane is full and an event is being carried out.
  ASSERT_TRUE(eventually([&] {
    const auto figures = record.figures();
    return figures.superseded > 0 && figures.running() == 1;
  }));
  consumer.abort();
  (void)run(consumer.join());
  record.mark_session_end();
  ASSERT_TRUE(eventually([&] { return record.figures().running() == 0; }));
  const std::size_t before = taps();

  // A tap of the phone's own right after: had the lane gone on, its next event would come first.
  ControlRuleOptions rule;
  rule.persistent_log = [](std::string_view, const json::Value&) {};
  rule.fallback_log = rule.persistent_log;
  ASSERT_TRUE(run(execute_control_event(
      testing::test_host_context(), adb_path(), "/nowhere/scrcpy-server", serial,
      adb::InputEvent{adb::InputEvent::Tap{7, 8}}, testing::kFloodDevice, 1, rule)));
  const auto inputs = phone->record().inputs;
  ASSERT_FALSE(inputs.empty());
  EXPECT_EQ(inputs.back().args, (std::vector<std::string>{"7", "8"}));
  EXPECT_EQ(taps(), before + 1);
  const auto figures = record.figures();
  EXPECT_EQ(figures.turns_after_end, 0u);
  // At most the event that was being carried out when the session ended.
  EXPECT_LE(figures.ended_after_end, 1u);
  // Every event the session took in ended once, those still in the full lane with the session.
  EXPECT_GT(figures.dropped_at_end, 0u);
  EXPECT_EQ(figures.ended(), figures.entered);
}

} // namespace
} // namespace kavro::host

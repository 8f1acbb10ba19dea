// Statistics samples of a live shard peer.
#include "core/async/manual_time.hpp"
#include "core/async/task.hpp"
#include "host/capture/rtc_stats_sampler.hpp"
#include "tests/core/async/support.hpp"
#include "tests/host/capture/host_context_fixture.hpp"
#include "tests/peers/viewer/viewer_peer.hpp"
#include "tests/support/recorded_events.hpp"
#include "tests/support/waiting.hpp"
#include "webrtc/connection.hpp"
#include "webrtc/rtc_stats.hpp"
#include "webrtc/sample_writing.hpp"

namespace kavro::host::testing {
namespace {

using namespace std::chrono_literals;
using kavro::testing::RecordedEvents;

// Each test starts with a host peer that is connected to a viewer and has already sent video, so
// its statistics have an outbound track and a chosen candidate pair to show. SetUp runs the offer
// and answer exchange and writes the video; a test then starts the sampler on the shard, drives it
// with a hand-moved clock and reads what reached events. A fatal failure in SetUp skips the test
// body, but TearDown still runs.
class rtc_stats_sample : public async::testing::AsyncTest {
protected:
  void SetUp() override {
    viewer = std::make_unique<peers::ViewerPeer>(
        peers::ViewerOptions{.video_sections = 1, .channels = {}});
    auto accepted = run(webrtc::accept_shard_offer(viewer->make_offer(), {"dev-7"}, {}, 2s));
    ASSERT_TRUE(accepted) << accepted.error().display();
    ASSERT_TRUE(viewer->apply_answer(accepted->answer_sdp)) << viewer->error();
    ASSERT_TRUE(run(webrtc::wait_for_shard_connected(*accepted->peer, kavro::testing::kHang)));
    // Set only once connected, so after an earlier failure TearDown finds null and has no peer to
    // close.
    shard = accepted->peer;
    // Ten units are written and five frames awaited: video has really flowed before a test looks
    // at the statistics, without needing every unit to be decoded by then.
    for (const auto& unit : peers::make_h264_access_units(10)) {
      auto bytes = std::make_shared<const std::vector<std::uint8_t>>(unit);
      ASSERT_TRUE(run(webrtc::write_shard_video_sample(*shard, "dev-7", bytes, 50ms)));
    }
    ASSERT_TRUE(viewer->wait_frames(1, 5, kavro::testing::kHang));
  }
  void TearDown() override {
    // The peer is closed while the viewer at its other end still exists.
    if (shard)
      (void)run(webrtc::close_shard_peer(*shard));
    viewer.reset();
  }
  // Counts the samples recorded so far by event name, so a test can wait for an exact number of
  // them.
  std::size_t samples() {
    const auto names = events.names();
    return static_cast<std::size_t>(std::count(names.begin(), names.end(), "RTC_PERF_HOST"));
  }

  std::unique_ptr<peers::ViewerPeer> viewer;
  std::shared_ptr<webrtc::ShardPeer> shard;
  RecordedEvents events;
};

TEST_F(rtc_stats_sample, samples_at_once_then_every_second_catching_up_after_a_stall) {
  // Sleeps last until the test advances this clock, so the sample count depends on the advances
  // below and not on how fast the test runs.
  async::ManualTime time(async::ManualTime::Sleeps::wait);
  const auto session = Uuid::new_v4();
  auto sampler = async::AbortOnDrop<void>(async::spawn(
      runtime, sample_rtc_stats(test_host_context({.events = events.sink(), .time = &time}), shard,
                                session)));
  ASSERT_TRUE(async::testing::eventually([&] { return samples() == 1; }));
  // 3.5 s pass at once: the three ticks due fire one after another.
  time.advance(3500ms);
  // One sample at 0 s plus the ticks due at 1, 2 and 3 s make four.
  ASSERT_TRUE(async::testing::eventually([&] { return samples() == 4; }));
  // Now at 3.9 s. Ticks keep to whole seconds: had the stall restarted the period at 3.5 s, the
  // next would be due at 4.5 s and the step to 4.0 s below would give no fifth sample.
  time.advance(400ms);
  // The sampler must be asleep again before counting, or a sample still on its way could be missed
  // by the check.
  ASSERT_TRUE(async::testing::eventually([&] { return time.sleeper_count() == 1; }));
  EXPECT_EQ(samples(), 4u);
  time.advance(100ms);
  ASSERT_TRUE(async::testing::eventually([&] { return samples() == 5; }));

  const auto sample = events.last("RTC_PERF_HOST");
  EXPECT_EQ(sample["sessionId"], session.to_string());
  EXPECT_EQ(sample["note"], kRtcStatsNote);
  const auto& stats = sample["stats"];
  ASSERT_EQ(stats["outboundVideo"].size(), 1u) << stats.dump();
  EXPECT_EQ(stats["outboundVideo"][0]["trackIdentifier"], "dev-7");
  EXPECT_TRUE(stats["outboundVideo"][0]["bytesSent"].is_number()) << stats.dump();
  const auto& pair = stats["selectedCandidatePair"];
  ASSERT_TRUE(pair.is_object()) << stats.dump();
  ASSERT_TRUE(pair["localCandidate"].is_object()) << stats.dump();
  EXPECT_EQ(pair["localCandidate"]["candidateType"], "host") << stats.dump();
  EXPECT_TRUE(pair["localCandidate"]["ip"].is_string()) << stats.dump();

  // Aborted with its session: no further sample.
  sampler.abort();
  (void)run(sampler.join());
  // The task has been joined, so the count can be read at once; a live sampler would have had five
  // more ticks due.
  time.advance(5s);
  EXPECT_EQ(samples(), 5u);
}

TEST_F(rtc_stats_sample, a_closed_peer_gives_samples_without_a_pair) {
  ASSERT_TRUE(run(webrtc::close_shard_peer(*shard)));
  // Reading the statistics directly fails on a closed peer, yet the sampler below must still send
  // a sample.
  EXPECT_FALSE(run(webrtc::rtc_stats_to_json(*shard)));
  async::ManualTime time(async::ManualTime::Sleeps::wait);
  auto sampler = async::AbortOnDrop<void>(async::spawn(
      runtime, sample_rtc_stats(test_host_context({.events = events.sink(), .time = &time}), shard,
                                Uuid::new_v4())));
  ASSERT_TRUE(async::testing::eventually([&] { return samples() == 1; }));
  // Compares the whole object, so an extra key would fail too. The pair is a plain string here,
  // where a connected peer gives an object.
  EXPECT_EQ(events.last("RTC_PERF_HOST")["stats"],
            json::Value::parse(R"({"outboundVideo": [], "selectedCandidatePair": "unavailable"})"));
}

} // namespace
} // namespace kavro::host::testing

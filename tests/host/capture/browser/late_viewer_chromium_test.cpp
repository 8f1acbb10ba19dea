// A late viewer in headless Chromium, on the shard viewer page of the WebRTC tests: the phone's
// capture runs before the page's tracks are fed, and the page decodes both of them from the
// bootstrap, before the phone sends its next keyframe (IDRs 5 s apart).
#include "core/async/task.hpp"
#include "host/capture/capture_registry.hpp"
#include "host/capture/shard_fan_out.hpp"
#include "host/capture/simulator/capture_fixture.hpp"
#include "host/capture/simulator/capture_programs.hpp"
#include "webrtc/browser/browser_support.hpp"
#include "webrtc/browser/page_pings.hpp"
#include "webrtc/connection.hpp"
#include "webrtc/shard_peer.hpp"

#include <condition_variable>
#include <mutex>

namespace kavro::host::testing {
namespace {

constexpr int kIdrEvery = 100; // 5 s at the simulator program's 20 fps
const std::vector<std::string> kPageDevices{"phone-a", "phone-b"};

using fan_out_in_chromium = CaptureSimulator;

std::size_t published_keyframes(const RecordedEvents& events) {
  std::size_t keyframes = 0;
  for (const auto& [name, details] : events.all())
    keyframes += name == "VIDEO_FRAME_CAPTURE" && details["isKeyframe"] == true;
  return keyframes;
}

TEST_F(fan_out_in_chromium, a_late_page_decodes_from_the_bootstrap_before_the_next_keyframe) {
  // The fixture's IDRs come at its frames 0 and 100; looped from frame 1, every 100th unit is one.
  const auto fixture = make_live_fixture(folder->path(), kIdrEvery + 1, kIdrEvery);
  ASSERT_FALSE(fixture.empty()) << "the packaged FFmpeg could not make the fixture";
  const auto program = start_phone_program(1, fixture);
  ASSERT_EQ(program.serials.size(), 1u) << program.error;
  const std::string phone = program.serials.front();

  std::mutex mutex;
  std::condition_variable offered;
  std::shared_ptr<webrtc::ShardPeer> shard;
  // Both tracks of the page show the same phone, so two forwarders share its capture.
  webrtc::testing::ShardViewerVisit visit([&](const std::string& offer) {
    auto accepted =
        run(webrtc::accept_shard_offer(offer, kPageDevices, {}, webrtc::kIceGatheringLimit));
    if (!accepted)
      return std::string("{}");
    async::spawn(async::default_runtime(), webrtc::testing::answer_page_pings(accepted->peer));
    std::lock_guard lock(mutex);
    shard = accepted->peer;
    offered.notify_all();
    return accepted->answer_sdp;
  });
  ASSERT_TRUE(visit.started());
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(offered.wait_for(lock, 60s, [&] { return shard != nullptr; }))
        << "the page sent no offer";
  }
  ASSERT_TRUE(run(webrtc::wait_for_shard_connected(*shard, 20s)));

  // The capture starts only now, so that its first keyframe still leads the bootstrap when the
  // forwarders join a few units later.
  auto watcher = run(subscribe_video_capture(runtime(), phone));
  ASSERT_TRUE(async::testing::eventually(
      [&] { return run(snapshot_video_bootstrap(runtime(), phone)).size() >= 5; }));
  std::vector<RefreshSender> refreshes;
  std::vector<async::AbortOnDrop<Status>> forwarders;
  for (const auto& device : kPageDevices) {
    auto [refresh, refresh_receiver] = refresh_channel();
    refreshes.push_back(std::move(refresh));
    forwarders.push_back(async::spawn(
        forward_shard_video(runtime(), device, phone, shard, std::move(refresh_receiver))));
  }

  const auto report = visit.wait_report(60s);
  const std::size_t keyframes_by_then = published_keyframes(events);
  ASSERT_TRUE(report) << "the page reported nothing";
  EXPECT_TRUE(webrtc::testing::decoded_both_tracks(*report, R"(["phone-a","phone-b"])"));
  // Decoded from the bootstrap: no keyframe but the run's first had reached the host yet.
  EXPECT_EQ(keyframes_by_then, 1u);
  // Each forwarder's first write was its bootstrap's keyframe.
  for (const auto& device : kPageDevices) {
    json::Value first;
    for (const auto& [name, details] : events.all()) {
      if (name == "VIDEO_WEBRTC_WRITE" && details["deviceId"] == device) {
        first = details;
        break;
      }
    }
    EXPECT_EQ(first["writePath"], "bootstrap") << device << " " << first;
    EXPECT_EQ(first["isKeyframe"], true) << device << " " << first;
  }

  for (auto& forwarder : forwarders)
    forwarder.abort();
  (void)run(webrtc::close_shard_peer(*shard));
}

} // namespace
} // namespace kavro::host::testing
